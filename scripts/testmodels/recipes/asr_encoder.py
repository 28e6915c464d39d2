"""Speech encoder stand-in: features [1, bins, frames] -> outputs
[1, width, ceil(frames / 8)]. Output channel c (c < bins) of encoder frame f is
feature bin c of 10 ms frame 8 f, so with the preprocessor stand-in it is
sample 1280 f + c of the chunk; the other channels are 0."""

from onnxgen import Graph


def build(params):
    bins = int(params.get("bins", 128))
    width = int(params.get("width", 1024))
    g = Graph("asr_encoder")
    x = g.input("audio_signal", "float32", [1, bins, "frames"])
    length = g.input("length", "int64", [1])
    sub = g.node("Slice", [x, g.const("s0", [0], "int64"), g.const("s1", [2**62], "int64"),
                           g.const("s2", [2], "int64"), g.const("s3", [8], "int64")])
    if width >= bins:
        pads = g.const("pads", [0, 0, 0, 0, width - bins, 0], "int64")
        g.node("Pad", [sub, pads], name="outputs")
    else:
        g.node("Slice", [sub, g.const("c0", [0], "int64"), g.const("c1", [width], "int64"),
                         g.const("c2", [1], "int64")], name="outputs")
    g.output("outputs", "float32", [1, width, "encoded"])
    seven = g.const("seven", [7], "int64")
    eight = g.const("eight", [8], "int64")
    g.node("Div", [g.node("Add", [length, seven]), eight], name="encoded_lengths")
    g.output("encoded_lengths", "int64", [1])
    return g


def metadata(params):
    return {"kind": "asr-encoder", "subsampling": "8", "width": params.get("width", "1024")}
