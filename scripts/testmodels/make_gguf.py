"""Writes a tiny language model for tests, on a real tokenizer.

    make_gguf.py --vocab <ggml-vocab-*.gguf> --out <model.gguf>
                 [--layers 2] [--width 64] [--heads 4] [--kv-heads 2]
                 [--ff 128] [--context 2048] [--seed 7]

The vocabulary files that llama.cpp ships carry a tokenizer (and often a chat
template) but no weights. This copies every tokenizer field and adds random
weights of a small qwen2-style decoder, so llama.cpp loads, tokenizes,
formats chats and samples exactly as it would with a real model."""

import argparse
import os
import sys

import numpy as np
import gguf
from gguf import GGUFReader, GGUFValueType, GGUFWriter


def field_value(field):
    kind = field.types[0]
    if kind == GGUFValueType.STRING:
        return bytes(field.parts[field.data[0]]).decode("utf-8")
    if kind == GGUFValueType.ARRAY:
        sub = field.types[1]
        if sub == GGUFValueType.STRING:
            return [bytes(field.parts[i]).decode("utf-8", errors="surrogateescape") for i in field.data]
        return [field.parts[i].tolist()[0] for i in field.data]
    return field.parts[field.data[0]].tolist()[0]


def copy_tokenizer(reader, writer):
    for name, field in reader.fields.items():
        if not name.startswith("tokenizer."):
            continue
        kind = field.types[0]
        value = field_value(field)
        if kind == GGUFValueType.ARRAY:
            sub = field.types[1]
            if sub == GGUFValueType.STRING:
                value = [v.encode("utf-8", errors="surrogateescape") for v in value]
            writer.add_key_value(name, value, GGUFValueType.ARRAY, sub_type=sub)
        else:
            writer.add_key_value(name, value, kind)
    return len(field_value(reader.fields["tokenizer.ggml.tokens"]))


def write_model(reader, out, *, name, layers, width, heads, kv_heads, ff, context, seed, steer=None):
    """Writes a small qwen2-style decoder with random weights to `out`.

    With `steer`, every token embedding shares one large component (so the
    hidden state after the final norm points mostly the same way whatever
    the input) and the output matrix is untied from the embeddings: `steer`
    receives it to line chosen rows up with that component. The file is
    written beside `out` and moved into place once complete."""
    tmp = out + ".tmp"
    writer = GGUFWriter(tmp, "qwen2")
    writer.add_name(name)
    n_vocab = copy_tokenizer(reader, writer)

    d, h, kvh = width, heads, kv_heads
    head = d // h
    writer.add_context_length(context)
    writer.add_embedding_length(d)
    writer.add_block_count(layers)
    writer.add_feed_forward_length(ff)
    writer.add_head_count(h)
    writer.add_head_count_kv(kvh)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)

    rng = np.random.default_rng(seed)

    def weight(*shape, scale=0.02):
        # numpy shape is (rows, cols) = (ne1, ne0) in ggml terms.
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    embd = weight(n_vocab, d)
    output = None
    if steer is not None:
        embd[:, 0] = 1.0
        output = weight(n_vocab, d)
        steer(output)
    writer.add_tensor("token_embd.weight", embd)
    writer.add_tensor("output_norm.weight", np.ones(d, dtype=np.float32))
    if output is not None:
        writer.add_tensor("output.weight", output)
    for i in range(layers):
        p = f"blk.{i}."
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
    os.replace(tmp, out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--width", type=int, default=64)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--ff", type=int, default=128)
    ap.add_argument("--context", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--name", default="vobi-tiny")
    args = ap.parse_args()
    write_model(GGUFReader(args.vocab), args.out, name=args.name, layers=args.layers, width=args.width,
                heads=args.heads, kv_heads=args.kv_heads, ff=args.ff, context=args.context, seed=args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
