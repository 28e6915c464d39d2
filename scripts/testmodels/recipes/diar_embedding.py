"""A speaker-embedding graph in the shape the diarizer cuts in two.

Inputs "fbank_features" [batch, frames, 8] and "weights" [batch, frames];
output "embedding" [batch, 4]. Every weight is a Constant node (no
initializers). The mask-free trunk ends in the tensor "trunk_features"; the
head pools it under the mask and projects it. One Constant feeds both halves.

variant= selects a broken graph for the refusal tests:
  two_boundaries  the head reads two trunk tensors
  second_input    the head also reads a second graph input
  initializer     a weight is an initializer instead of a Constant node
  trunk_weights   a mask-dependent node also produces the cut tensor, so
                  the trunk would have to read the mask (not valid ONNX:
                  written without the checker)
  no_weights      the mask input is called otherwise
  external        a Constant keeps its data in an external file
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnxgen import Graph


def constant(g, name, array):
    return g.node("Constant", [], name=name, value=numpy_helper.from_array(np.asarray(array, np.float32), name=name))


class ExternalGraph(Graph):
    """Moves the data of the Constant "ext_bias" to an external file after
    the checker has seen the graph (the checker wants the file to exist)."""

    def model(self, metadata=None, opset=None):
        model = super().model(metadata) if opset is None else super().model(metadata, opset)
        for node in model.graph.node:
            if node.output[0] == "ext_bias":
                tensor = node.attribute[0].t
                tensor.ClearField("raw_data")
                tensor.ClearField("float_data")
                tensor.data_location = TensorProto.EXTERNAL
                entry = tensor.external_data.add()
                entry.key = "location"
                entry.value = "ext_bias.bin"
        return model


class UncheckedGraph(Graph):
    def model(self, metadata=None, opset=None):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        return model


def trunk_reads_mask():
    g = UncheckedGraph("embedding")
    x = g.input("fbank_features", "float32", ["batch", "frames", 8])
    w = g.input("weights", "float32", ["batch", "frames"])
    g.node("Identity", [w], name="h")
    h = g.node("Relu", [x], name="h")
    axes = g.node("Constant", [], name="axes", value=helper.make_tensor("axes", TensorProto.INT64, [1], [2]))
    pooled = g.node("Mul", [h, g.node("Unsqueeze", [w, axes])])
    g.node("ReduceSum", [pooled, axes], name="embedding", keepdims=0)
    g.output("embedding", "float32", ["batch", "frames"])
    return g


def build(params):
    variant = params.get("variant", "")
    if variant == "trunk_weights":
        return trunk_reads_mask()
    rng = np.random.default_rng(int(params.get("seed", 5)))
    g = ExternalGraph("embedding") if variant == "external" else Graph("embedding")
    mask_name = "mask" if variant == "no_weights" else "weights"
    x = g.input("fbank_features", "float32", ["batch", "frames", 8])
    w = g.input(mask_name, "float32", ["batch", "frames"])
    if variant == "second_input":
        extra = g.input("extra", "float32", ["batch", 4])

    shared = constant(g, "shared_scale", [0.5])
    w1 = constant(g, "w1", rng.standard_normal((8, 6)))
    if variant == "initializer":
        b1 = g.const("b1", rng.standard_normal(6).astype(np.float32))
    else:
        b1 = constant(g, "b1", rng.standard_normal(6))
    h = g.node("MatMul", [x, w1])
    h = g.node("Add", [h, b1])
    h = g.node("Relu", [h])
    t = g.node("Mul", [h, shared], name="trunk_features")

    axes_last = g.node("Constant", [], name="axes_last",
                       value=helper.make_tensor("axes_last", TensorProto.INT64, [1], [2]))
    axes_time = g.node("Constant", [], name="axes_time",
                       value=helper.make_tensor("axes_time", TensorProto.INT64, [1], [1]))
    wm = g.node("Unsqueeze", [w, axes_last])
    weighted = g.node("Mul", [t, wm])
    if variant == "two_boundaries":
        weighted = g.node("Add", [weighted, h])
    summed = g.node("ReduceSum", [weighted, axes_time], keepdims=0)
    total = g.node("ReduceSum", [w, axes_time], keepdims=1)
    eps = constant(g, "eps", [1e-3])
    pooled = g.node("Div", [summed, g.node("Add", [total, eps])])
    w2 = constant(g, "w2", rng.standard_normal((6, 4)))
    emb = g.node("MatMul", [pooled, w2])
    emb = g.node("Mul", [emb, shared])
    if variant == "second_input":
        emb = g.node("Add", [emb, extra])
    if variant == "external":
        emb = g.node("Add", [emb, constant(g, "ext_bias", np.zeros(4))])
    g.node("Identity", [emb], name="embedding")
    g.output("embedding", "float32", ["batch", 4])
    return g
