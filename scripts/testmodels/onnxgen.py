"""Small ONNX graphs for Vobi's tests, written with python3-onnx.

A graph is declared by its inputs, outputs, nodes and constant tensors; the
names, shapes and metadata are exactly what the caller chooses, so a test
model carries the same interface as a real one while staying tiny.

    from onnxgen import Graph
    g = Graph("affine")
    x = g.input("x", "float32", ["batch", 4])
    y = g.node("Add", [g.node("Mul", [x, g.const("a", 2.0)]), g.const("b", 1.0)], name="y")
    g.output(y, "float32", ["batch", 4])
    g.save(path, metadata={"kind": "affine"})
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Opset and IR version that both python3-onnx (bookworm) and the runtime read.
OPSET = 17
IR_VERSION = 8

_DTYPES = {
    "float32": TensorProto.FLOAT,
    "float64": TensorProto.DOUBLE,
    "float16": TensorProto.FLOAT16,
    "int64": TensorProto.INT64,
    "int32": TensorProto.INT32,
    "int8": TensorProto.INT8,
    "uint8": TensorProto.UINT8,
    "bool": TensorProto.BOOL,
}


def dtype(name):
    return _DTYPES[name]


class Graph:
    def __init__(self, name):
        self.name = name
        self.inputs = []
        self.outputs = []
        self.nodes = []
        self.initializers = []
        self._counter = 0

    def _fresh(self, stem):
        self._counter += 1
        return f"{stem}_{self._counter}"

    def input(self, name, elem, shape):
        """Declares a graph input; shape entries are ints or symbolic names."""
        self.inputs.append(helper.make_tensor_value_info(name, dtype(elem), shape))
        return name

    def const(self, name, value, elem="float32"):
        """A constant tensor (initializer) from a number or nested list/array."""
        array = np.asarray(value, dtype=np.dtype(elem))
        self.initializers.append(numpy_helper.from_array(array, name=name))
        return name

    def node(self, op, inputs, name=None, outputs=1, **attrs):
        """Adds one operator; returns its output name (or names when outputs > 1)."""
        if isinstance(outputs, int):
            out_names = [name if (name and outputs == 1) else self._fresh(op.lower()) for _ in range(outputs)]
        else:
            out_names = list(outputs)
        self.nodes.append(helper.make_node(op, list(inputs), out_names, name=self._fresh(op), **attrs))
        return out_names[0] if len(out_names) == 1 else out_names

    def output(self, name, elem, shape):
        self.outputs.append(helper.make_tensor_value_info(name, dtype(elem), shape))
        return name

    def model(self, metadata=None, opset=OPSET):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = IR_VERSION
        if metadata:
            helper.set_model_props(model, {str(k): str(v) for k, v in metadata.items()})
        onnx.checker.check_model(model)
        return model

    def save(self, path, metadata=None, opset=OPSET):
        onnx.save(self.model(metadata, opset), str(path))
