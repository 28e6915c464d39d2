"""A PLDA projection with the real interface: input "embeddings"
[batch, 256], output "rho" [batch, 128] = scale x (first half - second half).
"""

import numpy as np

from onnxgen import Graph


def build(params):
    scale = float(params.get("scale", 2.0))
    g = Graph("plda_rho")
    x = g.input("embeddings", "float32", ["batch", 256])
    w = np.zeros((256, 128), np.float32)
    for d in range(128):
        w[d, d] = scale
        w[d + 128, d] = -scale
    g.node("MatMul", [x, g.const("w_rho", w)], name="rho")
    g.output("rho", "float32", ["batch", 128])
    return g
