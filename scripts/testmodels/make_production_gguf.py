"""Writes a notes model of the fast tier's size, with random weights.

    make_production_gguf.py --vocab <ggml-vocab-gemma-4.gguf> --quantize <llama-quantize>
                            --out <model.gguf> [--scale production|tiny] [--threads 6]

The model has llama.cpp's gemma4 architecture at the shape of the fast
tier's 4B-effective model: 42 layers of 2560 with a feed-forward of 10240,
5 sliding-window layers (window 512) to every full-attention one, the last
18 layers reusing earlier layers' keys and values, and per-layer token
embeddings of 256; on the gemma-4 vocabulary of 262144 tokens about 7.5
billion parameters, of which some 3.5 billion are embedding tables that a
token only looks up. The tokenizer and chat template are copied from the
vocabulary file that the llama.cpp source ships.

The weights are written as Q8_0 blocks of random int8 values (streamed,
never held whole in memory) and then quantized to Q4_K_M by llama.cpp's
own llama-quantize, as a published Q4_K_M file is made. The text the model
writes means nothing; its cost per token is that of the real shape."""

import argparse
import math
import os
import struct
import subprocess
import sys

import numpy as np
import gguf
from gguf import GGMLQuantizationType, GGUFWriter

SHAPES = {
    "production": dict(width=2560, layers=42, ff=10240, heads=8, kv_heads=2, head_swa=256, head_full=512,
                       per_layer=256, full_every=6, shared_kv=18, window=512, context=131072),
    # The same architecture, every part present, small enough for a test.
    "tiny": dict(width=256, layers=4, ff=512, heads=2, kv_heads=1, head_swa=128, head_full=256, per_layer=32,
                 full_every=2, shared_kv=2, window=128, context=32768),
}

Q8_BLOCK = 32
Q8_BYTES = 34  # a float16 scale and 32 int8 values
INT8_SPREAD = 127.0 / math.sqrt(3.0)


# Byte sizes of the fixed-size GGUF value types (8 is a string, 9 an array).
_VALUE_SIZES = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}
_STRING, _ARRAY = 8, 9


def tokenizer_entries(path):
    """The raw bytes of every "tokenizer." key-value entry of a GGUF file,
    and the number of tokens. Copying the bytes as they are takes a second;
    gguf-py's reader takes most of a minute over the 262144 tokens and half
    a million merges of the gemma-4 vocabulary."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _version, _tensors, kv_count = struct.unpack_from("<IIQQ", data, 0)
    if magic != gguf.GGUF_MAGIC:
        raise ValueError(f"{path}: not a GGUF file")
    pos = 24

    def string_end(at):
        (length,) = struct.unpack_from("<Q", data, at)
        return at + 8 + length

    def value_end(kind, at):
        if kind == _STRING:
            return string_end(at)
        if kind == _ARRAY:
            sub, count = struct.unpack_from("<IQ", data, at)
            at += 12
            if sub in _VALUE_SIZES:
                return at + count * _VALUE_SIZES[sub]
            for _ in range(count):
                at = value_end(sub, at)
            return at
        return at + _VALUE_SIZES[kind]

    entries, n_vocab = [], 0
    for _ in range(kv_count):
        start = pos
        key_end = string_end(pos)
        key = data[pos + 8:key_end].decode("utf-8")
        (kind,) = struct.unpack_from("<I", data, key_end)
        pos = value_end(kind, key_end + 4)
        if key.startswith("tokenizer."):
            entries.append(data[start:pos])
        if key == "tokenizer.ggml.tokens":
            (n_vocab,) = struct.unpack_from("<Q", data, key_end + 8)
    return entries, n_vocab


def tensor_plan(s, n_vocab):
    """(name, ggml shape [ne0, ne1] or [ne0]) of every tensor, in file order."""
    d, layers = s["width"], s["layers"]
    kv_layers = layers - s["shared_kv"]
    plan = [("token_embd.weight", [d, n_vocab]),
            ("per_layer_token_embd.weight", [s["per_layer"] * layers, n_vocab]),
            ("per_layer_model_proj.weight", [d, s["per_layer"] * layers]),
            ("per_layer_proj_norm.weight", [s["per_layer"]]),
            ("output_norm.weight", [d]),
            ("rope_freqs.weight", [s["head_full"] // 2])]
    for i in range(layers):
        full = (i + 1) % s["full_every"] == 0
        head = s["head_full"] if full else s["head_swa"]
        p = f"blk.{i}."
        plan += [(p + "attn_norm.weight", [d]),
                 (p + "attn_q.weight", [d, head * s["heads"]])]
        if i < kv_layers:
            plan += [(p + "attn_k.weight", [d, head * s["kv_heads"]]),
                     (p + "attn_v.weight", [d, head * s["kv_heads"]]),
                     (p + "attn_k_norm.weight", [head])]
        plan += [(p + "attn_output.weight", [head * s["heads"], d]),
                 (p + "attn_q_norm.weight", [head]),
                 (p + "post_attention_norm.weight", [d]),
                 (p + "ffn_norm.weight", [d]),
                 (p + "ffn_gate.weight", [d, s["ff"]]),
                 (p + "ffn_up.weight", [d, s["ff"]]),
                 (p + "ffn_down.weight", [s["ff"], d]),
                 (p + "post_ffw_norm.weight", [d]),
                 (p + "inp_gate.weight", [d, s["per_layer"]]),
                 (p + "proj.weight", [s["per_layer"], d]),
                 (p + "post_norm.weight", [d])]
    return plan


def vector(name, ne0, s):
    if name == "rope_freqs.weight":
        # Full-attention layers rotate a quarter of each head ("proportional"
        # rope): the other frequencies are pushed out of reach.
        rotated = s["head_full"] // 8
        return np.array([1.0] * rotated + [1e30] * (ne0 - rotated), np.float32)
    return np.ones(ne0, np.float32)


def write_q8_rows(fout, rng, ne0, ne1):
    """ne1 rows of ne0 random values as Q8_0 blocks, a slice of rows at a time."""
    if ne0 % Q8_BLOCK:
        raise ValueError(f"a row of {ne0} values is not a whole number of Q8_0 blocks")
    blocks = ne0 // Q8_BLOCK
    scale = np.array([(1.0 / math.sqrt(ne0)) / INT8_SPREAD], np.float16).view(np.uint8)
    step = max(1, (64 << 20) // (blocks * Q8_BYTES))
    for first in range(0, ne1, step):
        rows = min(step, ne1 - first)
        out = np.empty((rows, blocks, Q8_BYTES), np.uint8)
        out[:, :, :2] = scale
        out[:, :, 2:] = rng.integers(-127, 128, size=(rows, blocks, Q8_BLOCK), dtype=np.int8).view(np.uint8)
        out.tofile(fout)


def write_q8_model(vocab_path, out, scale, seed=5):
    s = SHAPES[scale]
    tokenizer, n_vocab = tokenizer_entries(vocab_path)
    tmp = out + ".tmp"
    writer = GGUFWriter(tmp, "gemma4")
    writer.add_name(f"vobi-bench-fast-{scale}")
    layers = s["layers"]
    writer.add_context_length(s["context"])
    writer.add_embedding_length(s["width"])
    writer.add_block_count(layers)
    writer.add_feed_forward_length(s["ff"])
    writer.add_head_count(s["heads"])
    writer.add_head_count_kv(s["kv_heads"])
    writer.add_key_length(s["head_full"])
    writer.add_value_length(s["head_full"])
    writer.add_key_length_swa(s["head_swa"])
    writer.add_value_length_swa(s["head_swa"])
    writer.add_rope_dimension_count(s["head_full"])
    writer.add_rope_dimension_count_swa(s["head_swa"])
    writer.add_rope_freq_base(1000000.0)
    writer.add_rope_freq_base_swa(10000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_sliding_window(s["window"])
    writer.add_sliding_window_pattern([(i + 1) % s["full_every"] != 0 for i in range(layers)])
    writer.add_shared_kv_layers(s["shared_kv"])
    writer.add_embedding_length_per_layer_input(s["per_layer"])
    writer.add_final_logit_softcapping(30.0)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0)

    plan = tensor_plan(s, n_vocab)
    params = 0
    for name, shape in plan:
        params += int(np.prod(shape))
        if len(shape) == 1:
            writer.add_tensor_info(name, shape, np.dtype(np.float32), shape[0] * 4)
        else:
            ne0, ne1 = shape
            row = ne0 // Q8_BLOCK * Q8_BYTES
            writer.add_tensor_info(name, [ne1, row], np.dtype(np.uint8), ne1 * row, raw_dtype=GGMLQuantizationType.Q8_0)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    # The tokenizer's entries follow the writer's own, and the header's
    # entry count (after the magic, the version and the tensor count) is
    # raised by as many.
    fout = writer.fout[0]
    fout.write(b"".join(tokenizer))
    end = fout.tell()
    fout.seek(16)
    fout.write(struct.pack("<Q", len(writer.kv_data[0]) + len(tokenizer)))
    fout.seek(end)
    writer.write_ti_data_to_file()

    # The writer keeps every tensor in memory until the end; the largest
    # table here is 3 GB, so the data is written row slice by row slice
    # with the writer's own alignment.
    rng = np.random.default_rng(seed)
    for name, shape in plan:
        writer.write_padding(fout, fout.tell())
        if len(shape) == 1:
            data = vector(name, shape[0], s)
            data.tofile(fout)
            nbytes = data.nbytes
        else:
            write_q8_rows(fout, rng, *shape)
            nbytes = shape[1] * (shape[0] // Q8_BLOCK * Q8_BYTES)
        writer.write_padding(fout, nbytes)
    writer.close()
    os.replace(tmp, out)
    return params


def quantize(tool, source, out, threads):
    tmp = out + ".tmp"
    done = subprocess.run([tool, "--allow-requantize", source, tmp, "Q4_K_M", str(threads)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-4000:])
        raise RuntimeError(f"llama-quantize failed with status {done.returncode}")
    os.replace(tmp, out)


def make(vocab, tool, out, scale, threads):
    """Writes the Q8_0 model beside `out`, quantizes it into `out` and
    removes it; returns the parameter count."""
    source = out + ".q8_0"
    params = write_q8_model(vocab, source, scale)
    try:
        quantize(tool, source, out, threads)
    finally:
        if os.path.exists(source):
            os.remove(source)
    return params


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--quantize", required=True, help="path of llama-quantize")
    ap.add_argument("--out", required=True)
    ap.add_argument("--scale", choices=sorted(SHAPES), default="production")
    ap.add_argument("--threads", type=int, default=6)
    args = ap.parse_args()
    params = make(args.vocab, args.quantize, args.out, args.scale, args.threads)
    print(f"{args.out}: {params / 1e9:.2f} billion parameters, {os.path.getsize(args.out)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
