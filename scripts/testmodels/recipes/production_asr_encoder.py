"""The speech encoder of the production-size bundle
(encoder-model.int8.onnx): features [1, bins, frames] -> outputs
[1, width, ceil(frames / 8)], with random int8 weights.

Eightfold striding subsampling, then `layers` conformer blocks (half-step
feed-forward, self-attention, depthwise convolution, half-step
feed-forward) of `width` channels. Every weight matrix is int8 behind
dynamic quantization, as a dynamically quantized export stores it.

Channel 0 of the output is not the stack's: it says how loud the 80 ms
frame is (its loudest log-mel band through a sigmoid), so that the
decoder-joint stand-in emits tokens where there is sound and blanks in
silence, and a transcript of random words keeps the length a real one
would have. At the defaults (33 blocks of 1024, feed-forward 4096) the
graph holds about 0.8 billion parameters."""

import numpy as np

from layers import Weights, conformer_block, layer_norm, striding_subsampling
from onnxgen import Graph

# A frame whose loudest log-mel band lies above this counts as sound:
# digital silence sits at ln(2^-24), about -16.6, a voice at 0.3 of full
# scale near -2 even when it fills only a few bands.
LOUD = -11.0


def build(params):
    bins = int(params.get("bins", 128))
    width = int(params.get("width", 1024))
    layers = int(params.get("layers", 33))
    ff = int(params.get("ff", 4 * width))
    heads = int(params.get("heads", 8))
    kernel = int(params.get("kernel", 9))
    channels = int(params.get("sub_channels", 256))
    g = Graph("encoder")
    w = Weights(g, int(params.get("seed", 11)))
    feats = g.input("audio_signal", "float32", [1, bins, "frames"])
    length = g.input("length", "int64", [1])

    x = striding_subsampling(w, g.node("Transpose", [feats], perm=[0, 2, 1]), bins, channels, width)
    for _ in range(layers):
        x = conformer_block(w, x, width, ff, heads, kernel)
    x = layer_norm(w, x, width)

    energy = g.node("ReduceMax", [feats], axes=[1], keepdims=1)  # [1, 1, frames]
    pooled = g.node("MaxPool", [energy], kernel_shape=[8], strides=[8], ceil_mode=1)
    loud = g.node("Sigmoid", [g.node("Sub", [pooled, g.const("loud", np.float32(LOUD))])])
    rest = g.node("Slice", [x, g.const("c1", [1], "int64"), g.const("c_end", [width], "int64"),
                            g.const("c_ax", [2], "int64")])
    out = g.node("Concat", [g.node("Transpose", [loud], perm=[0, 2, 1]), rest], axis=2)
    g.node("Transpose", [out], name="outputs", perm=[0, 2, 1])
    g.output("outputs", "float32", [1, width, "encoded"])
    g.node("Div", [g.node("Add", [length, g.const("seven", [7], "int64")]), g.const("eight", [8], "int64")],
           name="encoded_lengths")
    g.output("encoded_lengths", "int64", [1])
    return g


def metadata(params):
    return {"kind": "asr-encoder", "subsampling": "8", "width": params.get("width", "1024"),
            "layers": params.get("layers", "33")}
