"""y = x * scale + bias over a [batch, width] float tensor; a second output
gives the row sums, so a test can check two outputs by name."""

from onnxgen import Graph


def build(params):
    width = int(params.get("width", 4))
    scale = float(params.get("scale", 2.0))
    bias = float(params.get("bias", 1.0))
    g = Graph("affine")
    x = g.input(params.get("input", "x"), "float32", ["batch", width])
    scaled = g.node("Mul", [x, g.const("scale", scale)])
    y = g.node("Add", [scaled, g.const("bias", bias)], name=params.get("output", "y"))
    g.output(y, "float32", ["batch", width])
    total = g.node("ReduceSum", [y, g.const("axes", [1], "int64")], name="row_sum", keepdims=0)
    g.output(total, "float32", ["batch"])
    return g


def metadata(params):
    return {"kind": "affine", "width": params.get("width", "4")}
