"""Writes tiny language models whose next-token choice is known in advance.

    make_steered_gguf.py --vocab <ggml-vocab-*.gguf> RECIPE [RECIPE ...]

Each RECIPE is "<out.gguf>" followed by one of
    ,favour=<token text>          that token wins at every position
    ,rank=<text>|<text>|...       the first of these tokens that a grammar
                                  allows wins, in the order given; each text
                                  may use Python escapes (\x5d for "]"), as
                                  some characters mean more to CMake
    ,poison=nan|inf|neginf        logits broken in a known way
    ,answer=<token text>[,end=<end token text>]
                                  that token once, then the end token

Every token embedding shares one large component, so after the final norm
the hidden state always points mostly the same way whatever the input. The
output matrix is untied from the embeddings: a steered token's row lines up
with that common direction, so its logit stands far above all others at
every position. A poisoned model writes NaN (nan), +infinity (inf) into
one token's row, or -infinity into every row (neginf), so that the logits
the sampler sees are broken in a known way.

An answer model lines up two rows with the common direction: the answer's
row a little more than the end token's. The answer wins the first draw; once
it was said, the samplers' repetition penalty (1.06, dividing a positive
logit) pulls it below the end token, which then ends the answer. The notes
and question samplers (temperature 0.15 and 0.2) keep both draws certain."""

import argparse
import codecs
import sys

import numpy as np
from gguf import GGUFReader

from make_gguf import field_value, write_model

# Answer models: logits of about 30 x 4 = 120 (the shared component after
# the norm is near sqrt(16) = 4) against 28.9 x 4 = 115.6: the answer leads
# by 4.4 before the penalty and trails by 2.4 after it.
ANSWER_WEIGHT = 30.0
END_WEIGHT = 28.9


def parse_recipe(recipe):
    parts = recipe.split(",")
    out = {"out": parts[0], "favour": None, "rank": None, "poison": None, "answer": None, "end": "<|im_end|>"}
    for part in parts[1:]:
        key, _, value = part.partition("=")
        if key not in ("favour", "rank", "poison", "answer", "end"):
            raise SystemExit(f"unknown key in {recipe!r}: {key}")
        out[key] = value
    return out


def token_index(tokens, text):
    if text not in tokens:
        raise SystemExit(f"token not in the vocabulary: {text!r}")
    return tokens.index(text)


def write_steered(reader, recipe, tokens):
    def steer(output):
        if recipe["favour"] is not None:
            output[token_index(tokens, recipe["favour"]), 0] = 4.0
        if recipe["rank"] is not None:
            # Steps of 0.5: each still far above the unsteered (small random)
            # rows, and clearly above the next.
            for place, text in enumerate(recipe["rank"].split("|")):
                text = codecs.decode(text, "unicode_escape")
                output[token_index(tokens, text), 0] = 4.0 - 0.5 * place
        if recipe["poison"] == "nan":
            output[5, :] = np.nan
        elif recipe["poison"] == "inf":
            output[5, :] = 0.0
            output[5, 0] = np.inf
        elif recipe["poison"] == "neginf":
            output[:, :] = 0.0
            output[:, 0] = -np.inf
        elif recipe["poison"] is not None:
            raise SystemExit(f"unknown poison: {recipe['poison']!r}")

    write_model(reader, recipe["out"], name="vobi-steered", layers=1, width=16, heads=2, kv_heads=1, ff=32,
                context=8192, seed=11, steer=steer)


def write_answer(reader, recipe, tokens):
    answer = token_index(tokens, recipe["answer"])
    end = token_index(tokens, recipe["end"])

    def steer(output):
        output[:, 0] = 0.0
        output[answer, 0] = ANSWER_WEIGHT
        output[end, 0] = END_WEIGHT

    write_model(reader, recipe["out"], name="vobi-short-answer", layers=1, width=16, heads=2, kv_heads=1, ff=32,
                context=32768, seed=7, steer=steer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("recipes", nargs="+")
    args = ap.parse_args()
    reader = GGUFReader(args.vocab)
    tokens = field_value(reader.fields["tokenizer.ggml.tokens"])
    with np.errstate(invalid="ignore"):
        for text in args.recipes:
            recipe = parse_recipe(text)
            if recipe["answer"] is not None:
                write_answer(reader, recipe, tokens)
            else:
                write_steered(reader, recipe, tokens)
    return 0


if __name__ == "__main__":
    sys.exit(main())
