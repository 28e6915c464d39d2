"""A segmentation model with the real interface whose local speakers follow
the pitch of a tone: input "audio" [batch, 1, 160000], output "log_probs"
[batch, 589, 7] (powerset classes).

Frame f covers 400 samples from 271 x f. A frame louder than a mean power of
1e-4 is speech; speech whose first difference holds more than a tenth of its
power (a high tone, above about 800 Hz) is local speaker 1 (class 2), lower
speech is local speaker 0 (class 1); quiet frames are class 0. The classes
of two speakers never win.

frames=N keeps only the first N frames of each window (a model whose output
is too short).
"""

import numpy as np

from onnxgen import Graph


def build(params):
    loud = float(params.get("loud", 1e-4))
    high = float(params.get("high", 0.1))
    g = Graph("segmentation")
    x = g.input("audio", "float32", ["batch", 1, 160000])
    diff = g.node("Conv", [x, g.const("w_diff", np.array([[[-1.0, 1.0]]], np.float32))])
    frame = g.const("w_frame", np.full((1, 1, 400), 1.0 / 400.0, np.float32))
    power = g.node("Conv", [g.node("Mul", [x, x]), frame], strides=[271])
    diff_power = g.node("Conv", [g.node("Mul", [diff, diff]), frame], strides=[271])
    active = g.node("Cast", [g.node("Greater", [power, g.const("loud", [loud])])], to=1)
    is_high = g.node("Cast", [g.node("Greater", [diff_power, g.node("Mul", [power, g.const("high", [high])])])], to=1)
    one = g.const("one", [1.0])
    none = g.node("Sub", [one, active])
    low_speaker = g.node("Mul", [active, g.node("Sub", [one, is_high])])
    high_speaker = g.node("Mul", [active, is_high])
    never = g.node("Sub", [g.node("Mul", [power, g.const("zero", [0.0])]), one])
    classes = g.node("Concat", [none, low_speaker, high_speaker, never, never, never, never], axis=1)
    frames = int(params.get("frames", 589))
    if frames == 589:
        g.node("Transpose", [classes], name="log_probs", perm=[0, 2, 1])
    else:
        full = g.node("Transpose", [classes], perm=[0, 2, 1])
        g.node("Slice", [full, g.const("cut_start", [0], "int64"), g.const("cut_end", [frames], "int64"),
                         g.const("cut_axis", [1], "int64")], name="log_probs")
    g.output("log_probs", "float32", ["batch", 589, 7])
    return g
