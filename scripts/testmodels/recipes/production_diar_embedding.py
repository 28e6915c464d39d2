"""The speaker-embedding model of the production-size speaker bundle
(Embedding.onnx) and its int8 trunk (EmbeddingTrunk.int8.onnx), random
weights.

Embedding.onnx: fbank_features [batch, 80, 998] and weights [batch, 589]
-> embedding [batch, 256]. Trunk: a ResNet of basic blocks (3, 4, 6, 3 of
`channels` x 1, 2, 4, 8, batch norms folded into the convolutions) down to
[batch, 8 channels x 10, 125], and a last row with each frame's spectral
tilt, in the tensor "pooling_input". Head: the mask resized to 125 frames,
the masked mean and spread of every row, a dense layer to 256, and the
speaker's mean tilt along one fixed direction (so that two voices give two
clusters, which a random network alone would not). Every weight is a Constant node, so that the diarizer
can cut the graph in two. About 6.6 million parameters at the defaults.

variant=int8_trunk writes the trunk alone, fbank_features ->
pooling_input, with the same weights as int8 behind dynamic quantization
(ConvInteger), as the shipped EmbeddingTrunk.int8.onnx is made."""

import numpy as np

from layers import Weights, conv, conv_int8
from onnxgen import Graph

CUT = "pooling_input"
FRAMES = 998
MASK_FRAMES = 589
# Embedding units per unit of tilt (the mean log-mel of the upper half of
# the bands minus that of the lowest 30): a dark and a bright voice differ
# by some 20 units of tilt, so they land far apart next to the random
# network's own spread of about 8.
TILT_GAIN = 1.0


def trunk(w, g, feats, channels, blocks, int8):
    layer = conv_int8 if int8 else conv

    def conv_bn(t, cin, cout, kernel, stride):
        pad = kernel // 2
        return layer(w, t, cin, cout, (kernel, kernel), (stride, stride), (pad, pad, pad, pad))

    t = g.node("Unsqueeze", [feats, w.fixed("ax1", [1], np.int64)])  # [b, 1, 80, 998]
    t = g.node("Relu", [conv_bn(t, 1, channels, 3, 1)])
    cin = channels
    for stage, count in enumerate(blocks):
        cout = channels * 2**stage
        for i in range(count):
            stride = 2 if (stage > 0 and i == 0) else 1
            y = g.node("Relu", [conv_bn(t, cin, cout, 3, stride)])
            y = conv_bn(y, cout, cout, 3, 1)
            shortcut = t if (stride == 1 and cin == cout) else conv_bn(t, cin, cout, 1, stride)
            t = g.node("Relu", [g.node("Add", [y, shortcut])])
            cin = cout
    # [b, C, 10, 125] -> [b, C x 10, 125], and the tilt as one more row.
    rows = g.node("Reshape", [t, w.fixed("cut_shape", [0, -1, 125], np.int64)])

    def band_mean(lo, hi):
        band = g.node("Slice", [feats, w.fixed("band_lo", [lo], np.int64), w.fixed("band_hi", [hi], np.int64),
                                w.fixed("band_ax", [1], np.int64)])
        return g.node("ReduceMean", [band], axes=[1], keepdims=1)  # [b, 1, 998]

    tilt = g.node("Sub", [band_mean(40, 80), band_mean(0, 30)])
    tilt = g.node("AveragePool", [tilt], kernel_shape=[8], strides=[8], ceil_mode=1)  # [b, 1, 125]
    g.node("Concat", [rows, tilt], name=CUT, axis=1)
    return CUT, cin * 10 + 1


def build(params):
    channels = int(params.get("channels", 32))
    blocks = [int(b) for b in params.get("blocks", "3,4,6,3").split(",")]
    dim = int(params.get("dim", 256))
    int8 = params.get("variant", "") == "int8_trunk"
    g = Graph("embedding_trunk" if int8 else "embedding")
    # Both files draw the same weights from the same seed, in the same order.
    w = Weights(g, int(params.get("seed", 19)), constants=not int8)
    feats = g.input("fbank_features", "float32", ["batch", 80, FRAMES])
    if int8:
        trunk(w, g, feats, channels, blocks, True)
        g.output(CUT, "float32", ["batch", "rows", 125])
        return g

    mask = g.input("weights", "float32", ["batch", MASK_FRAMES])
    cut, rows = trunk(w, g, feats, channels, blocks, False)
    ax1 = w.fixed("ax1_head", [1], np.int64)
    ax2 = w.fixed("ax2_head", [2], np.int64)
    m3 = g.node("Unsqueeze", [mask, ax1])  # [b, 1, 589]
    lead = g.node("Slice", [g.node("Shape", [m3]), w.fixed("s0", [0], np.int64), w.fixed("s2", [2], np.int64)])
    sizes = g.node("Concat", [lead, w.fixed("frames", [125], np.int64)], axis=0)
    m = g.node("Resize", [m3, "", "", sizes], mode="nearest")  # [b, 1, 125]
    total = g.node("Add", [g.node("ReduceSum", [m, ax2], keepdims=1), w.fixed("eps", np.float32(1e-4))])
    mean = g.node("Div", [g.node("ReduceSum", [g.node("Mul", [cut, m]), ax2], keepdims=1), total])  # [b, rows, 1]
    dev = g.node("Sub", [cut, mean])
    var = g.node("Div", [g.node("ReduceSum", [g.node("Mul", [g.node("Mul", [dev, dev]), m]), ax2], keepdims=1),
                         total])
    std = g.node("Sqrt", [g.node("Add", [var, w.fixed("eps_var", np.float32(1e-5))])])
    stats = g.node("Squeeze", [g.node("Concat", [mean, std], axis=1), ax2])  # [b, 2 rows]
    proj = g.node("MatMul", [stats, w.float("proj", (2 * rows, dim), 1.0 / np.sqrt(2 * rows))])
    # The speaker's mean tilt (the last row's mean) moves the embedding
    # along one fixed direction: a dark and a bright voice land apart.
    tilt = g.node("Slice", [g.node("Squeeze", [mean, ax2]), w.fixed("tilt_from", [rows - 1], np.int64),
                            w.fixed("tilt_to", [rows], np.int64), ax1])  # [b, 1]
    direction = np.random.default_rng(int(params.get("seed", 19)) + 1).standard_normal((1, dim))
    direction *= TILT_GAIN / np.linalg.norm(direction)
    voice = g.node("Mul", [tilt, w.fixed("tilt_direction", direction.astype(np.float32))])
    g.node("Add", [g.node("Add", [proj, w.float("proj_b", (dim,), 0.02)]), voice], name="embedding")
    g.output("embedding", "float32", ["batch", dim])
    return g


def metadata(params):
    return {"kind": "speaker-embedding", "dim": params.get("dim", "256")}
