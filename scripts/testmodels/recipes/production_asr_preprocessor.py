"""The 128-bin log-mel preprocessor of the production-size speech bundle
(nemo128.onnx): waveform [1, samples] -> features [1, 128, samples // 160].

Pre-emphasis 0.97, a 400-sample Hann window in a 512-point frame every 160
samples (STFT), power spectrum, 128 mel bands, natural log with a 2^-24
guard. Features are not normalised, so that the encoder stand-in can read
how loud each frame is."""

import numpy as np

from layers import mel_filter_bank
from onnxgen import Graph

HOP = 160
FFT = 512
WINDOW = 400


def build(params):
    bins = int(params.get("bins", 128))
    g = Graph("nemo128")
    wave = g.input("waveforms", "float32", [1, "samples"])
    lens = g.input("waveforms_lens", "int64", [1])

    x = g.node("Unsqueeze", [wave, g.const("ax1", [1], "int64")])  # [1, 1, n]
    emph = g.node("Conv", [x, g.const("preemph", np.array([[[-0.97, 1.0]]], np.float32))], pads=[1, 0])
    # Frames centred on multiples of the hop, one frame per hop of input.
    padded = g.node("Pad", [emph, g.const("pads", [0, 0, FFT // 2, 0, 0, FFT // 2 - HOP], "int64")])
    signal = g.node("Unsqueeze", [g.node("Squeeze", [padded, g.const("ax1b", [1], "int64")]),
                                  g.const("ax2", [2], "int64")])  # [1, n + 352, 1]
    window = np.zeros(FFT, np.float32)
    start = (FFT - WINDOW) // 2
    window[start:start + WINDOW] = np.hanning(WINDOW + 1)[:WINDOW]
    spec = g.node("STFT", [signal, g.const("hop", HOP, "int64"), g.const("window", window),
                           g.const("frame", FFT, "int64")], onesided=1)  # [1, F, 257, 2]
    power = g.node("ReduceSumSquare", [spec], axes=[3], keepdims=0)  # [1, F, 257]
    mel = g.node("MatMul", [power, g.const("mel_fb", mel_filter_bank(bins, FFT, 16000))])
    logmel = g.node("Log", [g.node("Add", [mel, g.const("guard", np.float32(2.0**-24))])])
    g.node("Transpose", [logmel], name="features", perm=[0, 2, 1])
    g.output("features", "float32", [1, bins, "frames"])
    g.node("Div", [lens, g.const("hop_len", [HOP], "int64")], name="features_lens")
    g.output("features_lens", "int64", [1])
    return g


def metadata(params):
    return {"kind": "asr-preprocessor", "bins": params.get("bins", "128"), "hop": str(HOP)}
