"""Speech preprocessor stand-in (nemo128.onnx): waveform [1, samples] ->
features [1, bins, samples // 160]. Feature bin b of 10 ms frame m is sample
160 m + b, copied (times `gain`), so a test's PCM decides the features."""

from onnxgen import Graph


def build(params):
    bins = int(params.get("bins", 128))
    gain = float(params.get("gain", 1.0))
    g = Graph("asr_preprocessor")
    wave = g.input("waveforms", "float32", [1, "samples"])
    lens = g.input("waveforms_lens", "int64", [1])
    hop = g.const("hop", [160], "int64")
    n = g.node("Slice", [g.node("Shape", [wave]), g.const("one", [1], "int64"), g.const("two", [2], "int64")])
    frames = g.node("Div", [n, hop])
    used = g.node("Mul", [frames, hop])
    zero = g.const("zero", [0], "int64")
    axis1 = g.const("axis1", [1], "int64")
    cut = g.node("Slice", [wave, zero, used, axis1])
    shape = g.node("Concat", [g.const("batch", [1], "int64"), frames, hop], axis=0)
    framed = g.node("Reshape", [cut, shape])
    binned = g.node("Slice", [framed, zero, g.const("bins", [bins], "int64"), g.const("axis2", [2], "int64")])
    scaled = g.node("Mul", [binned, g.const("gain", gain)])
    if params.get("rank", "3") == "2":
        # A broken preprocessor for error tests: features without the batch axis.
        g.node("Squeeze", [g.node("Transpose", [scaled], perm=[0, 2, 1]), g.const("axis0", [0], "int64")],
               name="features")
        g.output("features", "float32", [bins, "frames"])
    else:
        g.node("Transpose", [scaled], name="features", perm=[0, 2, 1])
        g.output("features", "float32", [1, bins, "frames"])
    g.node("Div", [lens, hop], name="features_lens")
    g.output("features_lens", "int64", [1])
    return g


def metadata(params):
    return {"kind": "asr-preprocessor", "bins": params.get("bins", "128")}
