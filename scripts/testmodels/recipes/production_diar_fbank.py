"""The filter bank of the production-size speaker bundle (FBank.onnx):
audio [batch, 1, 160000] -> fbank_features [batch, 80, 998].

Frames of 400 samples every 160 (998 of them in 10 s), a Hamming window
folded into a convolution with the 257 bins of a 512-point Fourier basis,
the power spectrum, 80 mel bands and the log. The bands keep their level
(no mean is removed), which the embedding stand-in reads."""

import math

import numpy as np

from layers import mel_filter_bank
from onnxgen import Graph

FRAME = 400
HOP = 160
FFT = 512


def build(params):
    bins = int(params.get("bins", 80))
    g = Graph("fbank")
    x = g.input("audio", "float32", ["batch", 1, 160000])
    n = np.arange(FRAME)
    window = 0.54 - 0.46 * np.cos(2 * math.pi * n / (FRAME - 1))
    k = np.arange(FFT // 2 + 1)[:, None]
    angle = 2 * math.pi * k * n[None, :] / FFT
    basis = np.concatenate([np.cos(angle) * window, -np.sin(angle) * window]).astype(np.float32)
    spec = g.node("Conv", [x, g.const("dft", basis[:, None, :] * 32768.0)], strides=[HOP])  # [b, 514, 998]
    re, im = g.node("Split", [spec, g.const("halves", [FFT // 2 + 1, FFT // 2 + 1], "int64")], outputs=2, axis=1)
    power = g.node("Add", [g.node("Mul", [re, re]), g.node("Mul", [im, im])])  # [b, 257, 998]
    fb = mel_filter_bank(bins, FFT, 16000, low=20.0).T.copy()  # [80, 257]
    mel = g.node("MatMul", [g.const("mel_fb", fb), power])  # [b, 80, 998]
    g.node("Log", [g.node("Max", [mel, g.const("floor", np.float32(1.1920929e-07))])], name="fbank_features")
    g.output("fbank_features", "float32", ["batch", bins, 998])
    return g


def metadata(params):
    return {"kind": "fbank", "bins": params.get("bins", "80"), "frames": "998"}
