"""A filter bank with the real interface: input "audio" [batch, 1, 160000],
output "fbank_features" [batch, 80, 998]. Frame f covers the 400 samples
from 160 x f; its bin c is the sample 5 x c of the frame, so the features
keep the waveform and a trunk can tell a low tone from a high one.
"""

import numpy as np

from onnxgen import Graph


def build(params):
    g = Graph("fbank")
    x = g.input("audio", "float32", ["batch", 1, 160000])
    w = np.zeros((80, 1, 400), np.float32)
    for c in range(80):
        w[c, 0, 5 * c] = 1.0
    g.node("Conv", [x, g.const("w_pick", w)], name="fbank_features", strides=[160])
    g.output("fbank_features", "float32", ["batch", 80, 998])
    return g
