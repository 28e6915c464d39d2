"""The PLDA projection of the production-size speaker bundle
(PldaRho.onnx): embeddings [batch, 256] -> rho [batch, 128], random
weights: centring, a projection to 128, length normalisation scaled to
sqrt(128), and a 128 x 128 transform."""

import math

import numpy as np

from layers import Weights
from onnxgen import Graph


def build(params):
    dim = int(params.get("dim", 256))
    lda = int(params.get("lda", 128))
    g = Graph("plda_rho")
    w = Weights(g, int(params.get("seed", 23)))
    x = g.input("embeddings", "float32", ["batch", dim])
    centred = g.node("Sub", [x, w.float("mean", (dim,), 0.05)])
    projected = g.node("MatMul", [centred, w.float("lda", (dim, lda), 1.0 / math.sqrt(dim))])
    norm = g.node("ReduceL2", [projected], axes=[1], keepdims=1)
    unit = g.node("Div", [projected, g.node("Add", [norm, g.const("eps", np.float32(1e-6))])])
    scaled = g.node("Mul", [unit, g.const("root", np.float32(math.sqrt(lda)))])
    g.node("MatMul", [scaled, w.float("plda_tr", (lda, lda), 1.0 / math.sqrt(lda))], name="rho")
    g.output("rho", "float32", ["batch", lda])
    return g


def metadata(params):
    return {"kind": "plda-rho", "dim": params.get("lda", "128")}
