"""Writes tiny language models whose next-token choice is known in advance.

    make_steered_gguf.py --vocab <ggml-vocab-*.gguf> SPEC [SPEC ...]

Each SPEC is "<out.gguf>[,favour=<token text>][,poison=nan|inf|neginf]".

Every token embedding shares one large component, so after the final norm
the hidden state always points mostly the same way whatever the input. The
output matrix is untied from the embeddings: the favoured token's row lines
up with that common direction, so its logit stands far above all others at
every position. A poisoned model writes NaN (nan), +infinity (inf) into
one token's row, or -infinity into every row (neginf), so that the logits
the sampler sees are broken in a known way."""

import argparse
import os
import sys

import numpy as np
import gguf
from gguf import GGUFReader, GGUFWriter

from make_gguf import copy_tokenizer, field_value


def parse_spec(spec):
    parts = spec.split(",")
    out = {"out": parts[0], "favour": None, "poison": None}
    for part in parts[1:]:
        key, _, value = part.partition("=")
        if key not in ("favour", "poison"):
            raise SystemExit(f"unknown key in {spec!r}: {key}")
        out[key] = value
    return out


def write_model(reader, spec, tokens):
    tmp = spec["out"] + ".tmp"
    writer = GGUFWriter(tmp, "qwen2")
    writer.add_name("vobi-steered")
    n_vocab = copy_tokenizer(reader, writer)

    d, h, kvh, ff = 16, 2, 1, 32
    head = d // h
    writer.add_context_length(8192)
    writer.add_embedding_length(d)
    writer.add_block_count(1)
    writer.add_feed_forward_length(ff)
    writer.add_head_count(h)
    writer.add_head_count_kv(kvh)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)

    rng = np.random.default_rng(11)

    def weight(*shape, scale=0.02):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    embd = weight(n_vocab, d)
    embd[:, 0] = 1.0
    output = weight(n_vocab, d)
    if spec["favour"] is not None:
        if spec["favour"] not in tokens:
            raise SystemExit(f"token not in the vocabulary: {spec['favour']!r}")
        output[tokens.index(spec["favour"]), 0] = 4.0
    if spec["poison"] == "nan":
        output[5, :] = np.nan
    elif spec["poison"] == "inf":
        output[5, :] = 0.0
        output[5, 0] = np.inf
    elif spec["poison"] == "neginf":
        output[:, :] = 0.0
        output[:, 0] = -np.inf
    elif spec["poison"] is not None:
        raise SystemExit(f"unknown poison: {spec['poison']!r}")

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
    os.replace(tmp, spec["out"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("specs", nargs="+")
    args = ap.parse_args()
    reader = GGUFReader(args.vocab)
    tokens = field_value(reader.fields["tokenizer.ggml.tokens"])
    with np.errstate(invalid="ignore"):
        for spec in args.specs:
            write_model(reader, parse_spec(spec), tokens)
    return 0


if __name__ == "__main__":
    sys.exit(main())
