"""The streaming diarizer of the production-size speaker bundle
(Nemotron3Diarizer_fast128.int8.onnx), random int8 weights, with the
interface the chunk loop feeds:

Inputs: "chunk" [1, 1056, 128] (log-mel frames), "chunk_lengths" int32 [1],
"fifo" [1, 40, 512], "fifo_lengths" int32 [1], "spkcache" [1, 264, 512],
"spkcache_lengths" int32 [1]. Outputs: "speaker_preds" [1, S + Q + 132, 8],
"speaker_preds_10ms" [1, S + Q + 132, 64] and "chunk_pre_encode_embs"
[1, 132, 512], S and Q the cache and FIFO lengths.

The chunk (frames past its length read as silence) is subsampled eightfold
into 132 embeddings of 512 ("chunk_pre_encode_embs"); the cache rows, FIFO
rows and those embeddings go through `layers` conformer blocks of 512 and
`tf_layers` transformer blocks of 192, and a sigmoid gives eight speakers'
activity per row; the 10 ms rows repeat it eight times. About 117 million
parameters at the defaults.

The activity follows the audio (see LOUD below): speaker 0 where a frame is
loud and dark, speaker 1 where it is loud and bright, the six others never,
so that the chunk loop's speaker cache and the segments downstream see a
two-voice call."""

import numpy as np
from onnx import TensorProto

from layers import Weights, conformer_block, linear_int8, striding_subsampling, transformer_block
from onnxgen import Graph

SILENCE = -16.635532  # ln(2^-24): the log-mel value of digital silence
SPEAKERS = 8
SUBFRAMES = 8
# A deep stack of random layers gives nearly the same output for every
# row, so activity that follows the audio comes from two plain measures of
# each 80 ms frame: its loudest log-mel band against LOUD (digital silence
# is -16.6, a voice near -2), squashed to +-LOUD_SPAN, and its tilt, the
# mean of the upper half of the bands minus that of the lowest 48 (about -4
# for a dark voice, +3 for a bright one, TILT_MID between).
LOUD = -11.0
LOUD_SPAN = 6.0
TILT_MID = -0.5
TILT_GAIN = 3.0

def build(params):
    d = int(params.get("width", 512))
    layers = int(params.get("layers", 17))
    ff = int(params.get("ff", 4 * d))
    tf_width = int(params.get("tf_width", 192))
    tf_layers = int(params.get("tf_layers", 18))
    channels = int(params.get("sub_channels", 256))
    g = Graph("streaming_diarizer")
    w = Weights(g, int(params.get("seed", 29)))
    chunk = g.input("chunk", "float32", [1, 1056, 128])
    chunk_len = g.input("chunk_lengths", "int32", [1])
    fifo = g.input("fifo", "float32", [1, 40, 512])
    fifo_len = g.input("fifo_lengths", "int32", [1])
    cache = g.input("spkcache", "float32", [1, 264, 512])
    cache_len = g.input("spkcache_lengths", "int32", [1])

    idx = g.const("frame_index", np.arange(1056, dtype=np.int32), "int32")
    valid = g.node("Unsqueeze", [g.node("Less", [idx, chunk_len]), g.const("ax_valid", [0, 2], "int64")])
    x = g.node("Where", [valid, chunk, g.const("silence", np.float32(SILENCE))])
    embs = striding_subsampling(w, x, 128, channels, d)

    # Loudness and spectral tilt of each 80 ms frame take the first two
    # values of its embedding, so that cache and FIFO rows keep them.
    frames80 = g.node("Reshape", [x, g.const("shape80", [1, 132, 8, 128], "int64")])

    def band_mean(lo, hi):
        band = g.node("Slice", [frames80, g.const(f"b{lo}_{hi}_from", [lo], "int64"),
                                g.const(f"b{lo}_{hi}_to", [hi], "int64"), g.const(f"b{lo}_{hi}_ax", [3], "int64")])
        return g.node("ReduceMean", [band], axes=[2, 3], keepdims=0)  # [1, 132]

    peak = g.node("ReduceMax", [frames80], axes=[2, 3], keepdims=0)
    loud = g.node("Mul", [g.node("Tanh", [g.node("Div", [g.node("Sub", [peak, g.const("loud", np.float32(LOUD))]),
                                                        g.const("loud_width", np.float32(3.0))])]),
                          g.const("loud_span", np.float32(LOUD_SPAN))])
    tilt = g.node("Sub", [g.node("Sub", [band_mean(64, 128), band_mean(0, 48)]),
                          g.const("tilt_mid", np.float32(TILT_MID))])
    ax2 = g.const("ax2", [2], "int64")
    rest = g.node("Slice", [embs, g.const("e2", [2], "int64"), g.const("e_end", [d], "int64"), ax2])
    g.node("Concat", [g.node("Unsqueeze", [loud, ax2]), g.node("Unsqueeze", [tilt, ax2]), rest],
           name="chunk_pre_encode_embs", axis=2)
    g.output("chunk_pre_encode_embs", "float32", [1, 132, 512])

    zero = g.const("zero", [0], "int64")
    axis1 = g.const("axis1", [1], "int64")
    cache_rows = g.node("Slice", [cache, zero, g.node("Cast", [cache_len], to=TensorProto.INT64), axis1])
    fifo_rows = g.node("Slice", [fifo, zero, g.node("Cast", [fifo_len], to=TensorProto.INT64), axis1])
    rows = g.node("Concat", [cache_rows, fifo_rows, "chunk_pre_encode_embs"], axis=1)  # [1, rows, 512]
    t = rows
    for _ in range(layers):
        t = conformer_block(w, t, d, ff, 8, 9)
    t = linear_int8(w, t, d, tf_width)
    for _ in range(tf_layers):
        t = transformer_block(w, t, tf_width, 4 * tf_width, 8)
    t = g.node("Tanh", [linear_int8(w, t, tf_width, tf_width)])
    learnt = linear_int8(w, t, tf_width, SPEAKERS)

    # Speaker 0 speaks in loud rows of low tilt, speaker 1 in loud rows of
    # high tilt; the others never. The network's own logits add a little.
    row_loud = g.node("Slice", [rows, zero, axis1, ax2])
    row_tilt = g.node("Slice", [rows, axis1, g.const("two", [2], "int64"), ax2])
    loud_gain = np.array([1.0, 1.0] + [0.0] * (SPEAKERS - 2), np.float32)
    tilt_gain = np.array([-TILT_GAIN, TILT_GAIN] + [0.0] * (SPEAKERS - 2), np.float32)
    bias = np.array([-LOUD_SPAN, -LOUD_SPAN] + [-10.0] * (SPEAKERS - 2), np.float32)
    logits = g.node("Add", [g.node("Add", [g.node("Mul", [row_loud, g.const("loud_gain", loud_gain)]),
                                           g.node("Mul", [row_tilt, g.const("tilt_gain", tilt_gain)])]),
                            g.node("Add", [g.node("Mul", [learnt, g.const("learnt_gain", np.float32(0.5))]),
                                           g.const("speaker_bias", bias)])])
    g.node("Sigmoid", [logits], name="speaker_preds")
    g.output("speaker_preds", "float32", [1, "rows", SPEAKERS])

    sub = g.node("Tile", [g.node("Unsqueeze", ["speaker_preds", ax2]),
                          g.const("repeats", [1, 1, SUBFRAMES, 1], "int64")])
    g.node("Reshape", [sub, g.const("shape_10ms", [1, -1, SPEAKERS * SUBFRAMES], "int64")],
           name="speaker_preds_10ms")
    g.output("speaker_preds_10ms", "float32", [1, "rows", SPEAKERS * SUBFRAMES])
    return g


def metadata(params):
    return {"kind": "streaming-diarizer", "speakers": str(SPEAKERS)}
