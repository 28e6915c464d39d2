"""The decoder-joint of the production-size speech bundle
(decoder_joint-model.int8.onnx), with random weights.

Prediction network: the previous token's embedding (`vocab` x 640) through
two LSTM layers of 640, kept in float as a dynamically quantized export
keeps them; states 1 and 2 ([2, 1, 640]) are the layers' hidden and cell
states. Joint: encoder frame and prediction projected to 640 each, summed,
ReLU, then `vocab` token logits (the last is the blank) and 5 duration
logits, all three projections int8.

A random network would emit a token at nearly every step, or at none, and
the same token over and over. So the decisions come from seeded uniform
draws instead, added to the network's logits: a step emits a token with
probability `token_rate` times the loudness the encoder reports in its
channel 0 (so silence gives blanks), the token and the duration are drawn
about evenly (a duration of 0 frames rarely). A transcript of random words
then has about the length and the variety of a real one. The network's
cost is the real one's: its logits are computed every step."""

import numpy as np

from layers import Weights, linear_int8, lstm
from onnxgen import Graph

DURATIONS = 5
# Added to the blank's logit when a draw says blank: far above any logit
# of the network.
DECISIVE = 100.0
# Spread of the draw added to the other logits: far above the network's own.
SCATTER = 50.0


def build(params):
    vocab = int(params.get("vocab", 8193))
    width = int(params.get("width", 1024))
    hidden = int(params.get("hidden", 640))
    joint = int(params.get("joint", 640))
    g = Graph("decoder_joint")
    w = Weights(g, int(params.get("seed", 13)))
    enc = g.input("encoder_outputs", "float32", [1, width, 1])
    targets = g.input("targets", "int32", [1, 1])
    g.input("target_length", "int32", [1])
    s1 = g.input("input_states_1", "float32", [2, 1, hidden])
    s2 = g.input("input_states_2", "float32", [2, 1, hidden])

    embed = w.float("embed", (vocab, hidden), 0.5)
    x = g.node("Reshape", [g.node("Gather", [embed, targets], axis=0), g.const("seq_shape", [1, 1, hidden], "int64")])
    hs, cs = [], []
    for layer in range(2):
        first = g.const(f"l{layer}", [layer], "int64")
        after = g.const(f"l{layer}_end", [layer + 1], "int64")
        axis0 = g.const(f"l{layer}_ax", [0], "int64")
        h0 = g.node("Slice", [s1, first, after, axis0])
        c0 = g.node("Slice", [s2, first, after, axis0])
        y, yh, yc = lstm(w, x, hidden, hidden, h0, c0)
        x = g.node("Reshape", [y, g.const(f"l{layer}_y", [1, 1, hidden], "int64")])
        hs.append(yh)
        cs.append(yc)
    g.node("Concat", hs, name="output_states_1", axis=0)
    g.output("output_states_1", "float32", [2, 1, hidden])
    g.node("Concat", cs, name="output_states_2", axis=0)
    g.output("output_states_2", "float32", [2, 1, hidden])

    total = vocab + DURATIONS
    frame = g.node("Transpose", [enc], perm=[0, 2, 1])  # [1, 1, width]
    summed = g.node("Add", [linear_int8(w, frame, width, joint, bias=False),
                            linear_int8(w, x, hidden, joint, bias=False)])
    hidden_joint = g.node("Relu", [g.node("Add", [summed, w.float("joint_bias", (joint,), 0.02)])])
    logits = linear_int8(w, hidden_joint, joint, total)

    seed = float(params.get("seed", 13))
    token_rate = float(params.get("token_rate", 0.7))
    shape = [1, 1, 1, total]
    draws = g.node("RandomUniform", [], dtype=1, shape=shape, seed=seed)
    scatter = np.full(total, SCATTER, np.float32)
    scatter[vocab - 1] = 0.0
    scatter[vocab] = SCATTER / 10  # a duration of 0 frames: rare
    decide = g.node("RandomUniform", [], dtype=1, shape=[1, 1, 1, 1], seed=seed + 1)
    loud = g.node("Slice", [frame, g.const("ch0", [0], "int64"), g.const("ch1", [1], "int64"),
                            g.const("ch_ax", [2], "int64")])
    # Blank when the draw lies above token_rate x loudness.
    says_blank = g.node("Cast", [g.node("Greater", [decide, g.node("Mul", [loud, g.const("rate", np.float32(
        token_rate))])])], to=1)
    only_blank = np.zeros(total, np.float32)
    only_blank[vocab - 1] = DECISIVE
    logits = g.node("Add", [g.node("Add", [logits, g.node("Mul", [draws, g.const("scatter", scatter)])]),
                            g.node("Mul", [says_blank, g.const("only_blank", only_blank)])])
    g.node("Reshape", [logits, g.const("out_shape", [1, 1, 1, total], "int64")], name="outputs")
    g.output("outputs", "float32", [1, 1, 1, total])
    return g


def metadata(params):
    return {"kind": "asr-decoder-joint", "vocab_size": params.get("vocab", "8193")}
