"""Decoder-joint stand-in of a token-and-duration transducer.

Logit j of the `vocab` token logits (the last is the blank) is encoder
channel (j + shift) % channels, plus `blank_bias` for the blank; duration
logit d (0..4) is channel channels + d. When the previous token (input
"targets") is a non-blank token, its own logit is lowered by `repeat_penalty`,
so a token is not chosen twice in a row at one frame unless scripted louder.
The states come back as input + 1 (state 1) and input - 1 (state 2).

With the preprocessor and encoder stand-ins, sample 1280 f + c of a chunk is
channel c of frame f: a test writes 2.0 at channel k and 1.0 at channel
channels + d to make frame f emit token k with duration d."""

import numpy as np

from onnxgen import Graph


def build(params):
    vocab = int(params.get("vocab", 16))
    channels = int(params.get("channels", 120))
    shift = int(params.get("shift", 0))
    blank_bias = float(params.get("blank_bias", 0.5))
    penalty = float(params.get("repeat_penalty", 0.0))
    width = int(params.get("width", 1024))
    total = vocab + 5
    g = Graph("asr_decoder_joint")
    enc = g.input("encoder_outputs", "float32", [1, width, 1])
    targets = g.input("targets", "int32", [1, 1])
    g.input("target_length", "int32", [1])
    s1 = g.input("input_states_1", "float32", [2, 1, 640])
    s2 = g.input("input_states_2", "float32", [2, 1, 640])

    sel = [(j + shift) % channels for j in range(vocab)] + [channels + d for d in range(5)]
    bias = np.zeros(total, dtype=np.float32)
    bias[vocab - 1] = blank_bias
    flat = g.node("Reshape", [enc, g.const("flat", [-1], "int64")])
    picked = g.node("Gather", [flat, g.const("sel", sel, "int64")], axis=0)
    logits = g.node("Add", [picked, g.const("bias", bias)])
    ids = g.const("ids", list(range(total)), "int32")
    hot = g.node("Cast", [g.node("Equal", [targets, ids])], to=1)
    weights = np.zeros(total, dtype=np.float32)
    weights[: vocab - 1] = penalty
    lowered = g.node("Sub", [g.node("Reshape", [logits, g.const("row", [1, 1, 1, total], "int64")]),
                             g.node("Mul", [hot, g.const("penalty", weights)])])
    g.node("Reshape", [lowered, g.const("out_shape", [1, 1, 1, total], "int64")], name="outputs")
    g.output("outputs", "float32", [1, 1, 1, total])
    state_out = int(params.get("state_out", 640))
    if state_out == 640:
        g.node("Add", [s1, g.const("plus", 1.0)], name="output_states_1")
    else:
        # A broken decoder-joint for error tests: a state of the wrong size.
        g.node("Slice", [g.node("Add", [s1, g.const("plus", 1.0)]), g.const("st0", [0], "int64"),
                         g.const("st1", [state_out], "int64"), g.const("st2", [2], "int64")],
               name="output_states_1")
    g.output("output_states_1", "float32", [2, 1, state_out])
    g.node("Sub", [s2, g.const("minus", 1.0)], name="output_states_2")
    g.output("output_states_2", "float32", [2, 1, 640])
    return g


def metadata(params):
    return {"kind": "asr-decoder-joint", "vocab_size": params.get("vocab", "16"), "shift": params.get("shift", "0")}
