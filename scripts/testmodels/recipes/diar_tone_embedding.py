"""A speaker-embedding model the diarizer cuts in two, whose embedding tells
a low tone from a high one: inputs "fbank_features" [batch, 80, 998] (the
waveform picks of diar_fbank) and "weights" [batch, 589]; output
"embedding" [batch, 256].

Trunk (mask-free): per frame, the log power of the 80 picks and of their
first differences; the cut tensor "frame_pitch" [batch, 998] is their
difference (high for a high tone). Head: the mask resized to 998 frames
(nearest), the masked mean r of the pitch, s = sigmoid(4 r) and embedding
s on the first 128 values and 1 - s on the last 128. Every weight is a
Constant node.
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnxgen import Graph


def constant(g, name, array, elem=np.float32):
    return g.node("Constant", [], name=name, value=numpy_helper.from_array(np.asarray(array, elem), name=name))


def build(params):
    g = Graph("embedding")
    x = g.input("fbank_features", "float32", ["batch", 80, 998])
    w = g.input("weights", "float32", ["batch", 589])
    eps = constant(g, "eps", [1e-6])
    axis_bins = constant(g, "axis_bins", [1], np.int64)
    power = g.node("ReduceMean", [g.node("Mul", [x, x])], axes=[1], keepdims=0)
    starts1 = constant(g, "starts1", [1], np.int64)
    starts0 = constant(g, "starts0", [0], np.int64)
    ends80 = constant(g, "ends80", [80], np.int64)
    ends79 = constant(g, "ends79", [79], np.int64)
    d = g.node("Sub", [g.node("Slice", [x, starts1, ends80, axis_bins]),
                       g.node("Slice", [x, starts0, ends79, axis_bins])])
    diff_power = g.node("ReduceMean", [g.node("Mul", [d, d])], axes=[1], keepdims=0)
    g.node("Sub", [g.node("Log", [g.node("Add", [diff_power, eps])]),
                   g.node("Log", [g.node("Add", [power, eps])])], name="frame_pitch")

    w3 = g.node("Unsqueeze", [w, axis_bins])
    lead = g.node("Slice", [g.node("Shape", [w3]), starts0, constant(g, "ends2", [2], np.int64), starts0])
    sizes = g.node("Concat", [lead, constant(g, "frames998", [998], np.int64)], axis=0)
    w998 = g.node("Resize", [w3, "", "", sizes], mode="nearest")
    w998 = g.node("Squeeze", [w998, axis_bins])
    summed = g.node("ReduceSum", [g.node("Mul", ["frame_pitch", w998]), axis_bins], keepdims=1)
    total = g.node("ReduceSum", [w998, axis_bins], keepdims=1)
    r = g.node("Div", [summed, g.node("Add", [total, constant(g, "eps_total", [1e-3])])])
    s = g.node("Sigmoid", [g.node("Mul", [r, constant(g, "gain", [4.0])])])
    high = constant(g, "high_dir", np.concatenate([np.ones(128), np.zeros(128)]).reshape(1, 256))
    low = constant(g, "low_dir", np.concatenate([np.zeros(128), np.ones(128)]).reshape(1, 256))
    one = constant(g, "one", [1.0])
    emb = g.node("Add", [g.node("Mul", [s, high]), g.node("Mul", [g.node("Sub", [one, s]), low])])
    g.node("Identity", [emb], name="embedding")
    g.output("embedding", "float32", ["batch", 256])
    return g
