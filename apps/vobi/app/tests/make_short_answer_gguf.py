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
import os
import sys

import numpy as np
import gguf
from gguf import GGUFReader, GGUFWriter

from make_gguf import copy_tokenizer, field_value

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

    tmp = args.out + ".tmp"
    writer = GGUFWriter(tmp, "qwen2")
    writer.add_name("vobi-short-answer")
    n_vocab = copy_tokenizer(reader, writer)
    d, h, kvh, ff = 16, 2, 1, 32
    head = d // h
    writer.add_context_length(32768)
    writer.add_embedding_length(d)
    writer.add_block_count(1)
    writer.add_feed_forward_length(ff)
    writer.add_head_count(h)
    writer.add_head_count_kv(kvh)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)

    rng = np.random.default_rng(7)

    def weight(*shape, scale=0.02):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    embd = weight(n_vocab, d)
    embd[:, 0] = 1.0
    output = weight(n_vocab, d)
    output[:, 0] = 0.0
    output[tokens.index(args.word), 0] = WORD_WEIGHT
    output[tokens.index(args.end), 0] = END_WEIGHT

    writer.add_tensor("token_embd.weight", embd)
    writer.add_tensor("output_norm.weight", np.ones(d, dtype=np.float32))
    writer.add_tensor("output.weight", output)
    p = "blk.0."
    writer.add_tensor(p + "attn_norm.weight", np.ones(d, dtype=np.float32))
    writer.add_tensor(p + "attn_q.weight", weight(d, d))
    writer.add_tensor(p + "attn_k.weight", weight(kvh * head, d))
    writer.add_tensor(p + "attn_v.weight", weight(kvh * head, d))
    writer.add_tensor(p + "attn_q.bias", np.zeros(d, dtype=np.float32))
    writer.add_tensor(p + "attn_k.bias", np.zeros(kvh * head, dtype=np.float32))
    writer.add_tensor(p + "attn_v.bias", np.zeros(kvh * head, dtype=np.float32))
    writer.add_tensor(p + "attn_output.weight", weight(d, d))
    writer.add_tensor(p + "ffn_norm.weight", np.ones(d, dtype=np.float32))
    writer.add_tensor(p + "ffn_gate.weight", weight(ff, d))
    writer.add_tensor(p + "ffn_up.weight", weight(ff, d))
    writer.add_tensor(p + "ffn_down.weight", weight(d, ff))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
