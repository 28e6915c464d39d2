"""Writes a tiny language model that answers one word and then ends.

    make_short_answer_gguf.py --vocab <ggml-vocab-qwen2.gguf> --out <f.gguf> --word Hello

As in kit-llm's steered models, every token embedding shares one large
component, so the hidden state after the final norm points the same way
whatever the input. Two output rows line up with that direction: the word's
row a little more than the end token's. The word wins the first draw; once
it was said, the samplers' repetition penalty (1.06, dividing a positive
logit) pulls it below the end token, which then ends the answer. The notes
and question samplers (temperature 0.15 and 0.2) keep both draws certain."""

import argparse
import sys

from gguf import GGUFReader

from make_gguf import field_value, write_model

# Logits of about 30 x 4 = 120 (the shared component after the norm is
# near sqrt(16) = 4) against 28.9 x 4 = 115.6: the word leads by 4.4 before
# the penalty and trails by 2.4 after it.
WORD_WEIGHT = 30.0
END_WEIGHT = 28.9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--word", required=True)
    ap.add_argument("--end", default="<|im_end|>")
    args = ap.parse_args()
    reader = GGUFReader(args.vocab)
    tokens = field_value(reader.fields["tokenizer.ggml.tokens"])
    for t in (args.word, args.end):
        if t not in tokens:
            raise SystemExit(f"token not in the vocabulary: {t!r}")

    def steer(output):
        output[:, 0] = 0.0
        output[tokens.index(args.word), 0] = WORD_WEIGHT
        output[tokens.index(args.end), 0] = END_WEIGHT

    write_model(reader, args.out, name="vobi-short-answer", layers=1, width=16, heads=2, kv_heads=1, ff=32,
                context=32768, seed=7, steer=steer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
