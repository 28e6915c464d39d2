"""One weight matrix of the production-size speech encoder, behind dynamic
quantization as the encoder's are (DynamicQuantizeLinear, MatMulInteger
with an int8 weight, the int32 result cast back and scaled): x [rows, k]
-> y [rows, n], random weights. The production bench times the runtime's
integer kernel on it, at the encoder's own shape (k = width, n = the
feed-forward width)."""

from layers import Weights, linear_int8
from onnxgen import Graph


def build(params):
    k = int(params.get("k", 1024))
    n = int(params.get("n", 4096))
    g = Graph("int8_matmul")
    w = Weights(g, int(params.get("seed", 5)))
    x = g.input("x", "float32", ["rows", k])
    y = linear_int8(w, x, k, n, bias=False)
    g.output(y, "float32", ["rows", n])
    return g


def metadata(params):
    return {"k": params.get("k", "1024"), "n": params.get("n", "4096")}
