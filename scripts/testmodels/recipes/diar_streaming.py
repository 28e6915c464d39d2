"""A streaming diarizer with the real interface whose speakers follow chosen
mel bands: speaker k is active wherever band bands[k] of the log-mel
features is loud (a tone in that band makes speaker k speak).

Inputs: "chunk" [1, 1056, 128], "chunk_lengths" int32 [1], "fifo" [1, 40, 512],
"fifo_lengths" int32 [1], "spkcache" [1, 264, 512], "spkcache_lengths" int32 [1].
Outputs: "speaker_preds" [1, S + Q + 132, 8], "speaker_preds_10ms"
[1, S + Q + 132, 64] and "chunk_pre_encode_embs" [1, 132, 512].

A chunk frame past chunk_lengths counts as silence. An embedding frame is the
mean of its 8 feature frames in the first 128 values, zeros after; the
80-ms prediction of any row (cache, FIFO or chunk) reads the bands of its
embedding, so cache and FIFO rows are predicted from what they hold. The
10-ms rows of the chunk come from the feature frames themselves; those of
cache and FIFO rows repeat their 80-ms prediction 8 times.
"""

import numpy as np
from onnx import TensorProto, helper

from onnxgen import Graph

SILENCE = -16.635532


def build(params):
    bands = [int(b) for b in params.get("bands", "8,24,40,56,72,88,104,120").split(",")]
    assert len(bands) == 8
    threshold = float(params.get("threshold", -8.0))
    scale = float(params.get("scale", 1.0))
    g = Graph("streaming_diarizer")
    chunk = g.input("chunk", "float32", [1, 1056, 128])
    chunk_len = g.input("chunk_lengths", "int32", [1])
    fifo = g.input("fifo", "float32", [1, 40, 512])
    fifo_len = g.input("fifo_lengths", "int32", [1])
    cache = g.input("spkcache", "float32", [1, 264, 512])
    cache_len = g.input("spkcache_lengths", "int32", [1])

    idx = g.const("frame_index", np.arange(1056, dtype=np.int32), "int32")
    valid = g.node("Less", [idx, chunk_len])
    valid = g.node("Unsqueeze", [valid, g.const("ax_valid", [0, 2], "int64")])
    x = g.node("Where", [valid, chunk, g.const("silence", [SILENCE])])

    band_idx = g.const("bands", bands, "int64")
    thr = g.const("threshold", [threshold])
    sc = g.const("scale", [scale])

    def predict(t):
        picked = g.node("Gather", [t, band_idx], axis=2)
        return g.node("Sigmoid", [g.node("Mul", [g.node("Sub", [picked, thr]), sc])])

    p10 = g.node("Reshape", [predict(x), g.const("shape_10ms", [1, 132, 64], "int64")])

    frames = g.node("Reshape", [x, g.const("shape_emb", [1, 132, 8, 128], "int64")])
    mean = g.node("ReduceMean", [frames], axes=[2], keepdims=0)
    embs = g.node("Pad", [mean, g.const("pads", [0, 0, 0, 0, 0, 384], "int64")], name="chunk_pre_encode_embs")

    zero = g.const("zero", [0], "int64")
    axis1 = g.const("axis1", [1], "int64")
    s_len = g.node("Cast", [cache_len], to=TensorProto.INT64)
    q_len = g.node("Cast", [fifo_len], to=TensorProto.INT64)
    cache_rows = g.node("Slice", [cache, zero, s_len, axis1])
    fifo_rows = g.node("Slice", [fifo, zero, q_len, axis1])
    all_rows = g.node("Concat", [cache_rows, fifo_rows, embs], axis=1)
    p80 = g.node("Identity", [predict(all_rows)], name="speaker_preds")

    prefix = g.node("Slice", [p80, zero, g.node("Add", [s_len, q_len]), axis1])
    prefix10 = g.node("Tile", [prefix, g.const("repeats", [1, 1, 8], "int64")])
    g.node("Concat", [prefix10, p10], name="speaker_preds_10ms", axis=1)

    g.output("speaker_preds", "float32", [1, "rows", 8])
    g.output("speaker_preds_10ms", "float32", [1, "rows", 64])
    g.output("chunk_pre_encode_embs", "float32", [1, 132, 512])
    return g


def metadata(params):
    return {"kind": "streaming-diarizer-test"}
