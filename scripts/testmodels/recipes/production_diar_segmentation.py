"""The segmentation model of the production-size speaker bundle
(Segmentation.onnx): audio [batch, 1, 160000] -> log_probs [batch, 589, 7],
float, random weights.

A learnt filter bank (a strided convolution of 251 taps), two more
convolutions with pooling down to 589 frames, `layers` bidirectional LSTM
layers of `hidden`, two dense layers and the 7 powerset classes. About 1.5
million parameters at the defaults. The classes follow the audio (see LOUD
below), so that windows give one or two local speakers long enough to be
embedded, as a real call's do."""

import numpy as np

from layers import Weights, conv, linear, lstm
from onnxgen import Graph

# Random layers alone pick one class nearly everywhere. The classes follow
# two plain measures of each frame instead (400 samples every 271): its log
# power against LOUD (silence 1e-10, a voice at 0.3 of full scale near -3)
# squashed to +-LOUD_SPAN, and the log of its first difference's power over
# its power, about -5 for a dark voice and -0.5 for a bright one, RATIO_MID
# between. Loud dark frames are local speaker 0, loud bright ones speaker 1,
# quiet ones nobody; speaker 2 and overlaps stay rare.
LOUD = -9.0
LOUD_SPAN = 6.0
RATIO_MID = -2.75
RATIO_GAIN = 3.0


def audio_classes(g, x):
    """Logits [batch, 589, 7] from the audio's loudness and brightness."""
    frame = g.const("frame_mean", np.full((1, 1, 400), 1.0 / 400.0, np.float32))
    diff = g.node("Conv", [x, g.const("diff", np.array([[[-1.0, 1.0]]], np.float32))])
    eps = g.const("power_floor", np.float32(1e-10))

    def log_power(t):
        return g.node("Log", [g.node("Add", [g.node("Conv", [g.node("Mul", [t, t]), frame], strides=[271]), eps])])

    power = log_power(x)  # [b, 1, 589]
    ratio = g.node("Sub", [g.node("Sub", [log_power(diff), power]), g.const("ratio_mid", np.float32(RATIO_MID))])
    loud = g.node("Mul", [g.node("Tanh", [g.node("Div", [g.node("Sub", [power, g.const("loud", np.float32(LOUD))]),
                                                        g.const("loud_width", np.float32(3.0))])]),
                          g.const("loud_span", np.float32(LOUD_SPAN))])
    bright = g.node("Mul", [ratio, g.const("ratio_gain", np.float32(RATIO_GAIN))])
    speech = g.node("Sub", [loud, g.const("speech_bias", np.float32(LOUD_SPAN))])
    minus = g.const("minus", np.float32(-1.0))
    never = g.node("Add", [g.node("Mul", [loud, g.const("zero_gain", np.float32(0.0))]),
                           g.const("never", np.float32(-8.0))])
    third = g.node("Add", [never, g.const("third", np.float32(2.0))])
    classes = [g.node("Mul", [loud, minus]), g.node("Sub", [speech, bright]), g.node("Add", [speech, bright]),
               third, never, never, never]
    return g.node("Transpose", [g.node("Concat", classes, axis=1)], perm=[0, 2, 1])

def build(params):
    hidden = int(params.get("hidden", 128))
    layers = int(params.get("layers", 4))
    filters = int(params.get("filters", 80))
    channels = int(params.get("channels", 60))
    dense = int(params.get("dense", 128))
    g = Graph("segmentation")
    w = Weights(g, int(params.get("seed", 17)))
    x = g.input("audio", "float32", ["batch", 1, 160000])
    g2 = g.const("ax2", [2], "int64")

    def conv1d(t, cin, cout, kernel, stride):
        t = g.node("Unsqueeze", [t, g2])  # [b, c, 1, n]
        t = conv(w, t, cin, cout, (1, kernel), (1, stride), (0, 0, 0, 0))
        return g.node("Squeeze", [t, g2])

    def stage(t, c):
        t = g.node("MaxPool", [t], kernel_shape=[3], strides=[3])
        t = g.node("InstanceNormalization", [t, w.fixed("in_s", np.ones(c)), w.fixed("in_b", np.zeros(c))])
        return g.node("LeakyRelu", [t], alpha=0.01)

    t = stage(g.node("Abs", [conv1d(x, 1, filters, 251, 10)]), filters)
    t = stage(conv1d(t, filters, channels, 5, 1), channels)
    t = stage(conv1d(t, channels, channels, 5, 1), channels)  # [b, channels, 589]

    seq = g.node("Transpose", [t], perm=[2, 0, 1])  # [589, b, channels]
    width = channels
    for _ in range(layers):
        y, _, _ = lstm(w, seq, hidden, width, direction="bidirectional")
        seq = g.node("Reshape", [g.node("Transpose", [y], perm=[0, 2, 1, 3]),
                                 g.const(w.name("bi_shape"), [0, 0, 2 * hidden], "int64")])
        width = 2 * hidden
    t = g.node("Transpose", [seq], perm=[1, 0, 2])  # [b, 589, 2 hidden]
    t = g.node("LeakyRelu", [linear(w, t, width, dense)], alpha=0.01)
    t = g.node("LeakyRelu", [linear(w, t, dense, dense)], alpha=0.01)
    learnt = g.node("Mul", [linear(w, t, dense, 7), g.const("learnt_gain", np.float32(0.5))])
    logits = g.node("Add", [learnt, audio_classes(g, x)])
    g.node("LogSoftmax", [logits], name="log_probs", axis=-1)
    g.output("log_probs", "float32", ["batch", 589, 7])
    return g


def metadata(params):
    return {"kind": "segmentation", "frames": "589", "classes": "7"}
