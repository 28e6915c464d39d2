"""Writes tiny language models whose next-token choice is known in advance.

    make_steered_gguf.py --vocab <ggml-vocab-*.gguf> RECIPE [RECIPE ...]

Each RECIPE is "<out.gguf>[,favour=<token text>][,poison=nan|inf|neginf]".

Every token embedding shares one large component, so after the final norm
the hidden state always points mostly the same way whatever the input. The
output matrix is untied from the embeddings: the favoured token's row lines
up with that common direction, so its logit stands far above all others at
every position. A poisoned model writes NaN (nan), +infinity (inf) into
one token's row, or -infinity into every row (neginf), so that the logits
the sampler sees are broken in a known way."""

import argparse
import sys

import numpy as np
from gguf import GGUFReader

from make_gguf import field_value, write_model


def parse_recipe(recipe):
    parts = recipe.split(",")
    out = {"out": parts[0], "favour": None, "poison": None}
    for part in parts[1:]:
        key, _, value = part.partition("=")
        if key not in ("favour", "poison"):
            raise SystemExit(f"unknown key in {recipe!r}: {key}")
        out[key] = value
    return out


def write_steered(reader, recipe, tokens):
    def steer(output):
        if recipe["favour"] is not None:
            if recipe["favour"] not in tokens:
                raise SystemExit(f"token not in the vocabulary: {recipe['favour']!r}")
            output[tokens.index(recipe["favour"]), 0] = 4.0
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("recipes", nargs="+")
    args = ap.parse_args()
    reader = GGUFReader(args.vocab)
    tokens = field_value(reader.fields["tokenizer.ggml.tokens"])
    with np.errstate(invalid="ignore"):
        for recipe in args.recipes:
            write_steered(reader, parse_recipe(recipe), tokens)
    return 0


if __name__ == "__main__":
    sys.exit(main())
