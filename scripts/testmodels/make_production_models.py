#!/usr/bin/env python3
"""Writes the three model bundles at production size, with random weights.

    make_production_models.py --out <folder> --llama <llama.cpp folder>
                              [--scale production|tiny] [--threads 6]

<folder> receives one sub-folder per catalogue bundle, with the catalogue's
file names, the inputs, outputs and metadata the code reads, and about the
catalogue's sizes:

    parakeet-ultra-onnx/    config.json, nemo128.onnx, encoder-model.int8.onnx,
                            decoder_joint-model.int8.onnx, vocab.txt
    vobi-voices-onnx/       Segmentation.onnx, FBank.onnx, Embedding.onnx,
                            EmbeddingTrunk.int8.onnx, PldaRho.onnx,
                            plda-parameters.json,
                            Nemotron3Diarizer_fast128.int8.onnx,
                            learnable_sil_emb.bin
    gemma-4-e4b-it-gguf/    gemma-4-E4B-it-Q4_K_M.gguf

and models.json, what was written (scale, files, bytes, parameters). The
folder is built under a temporary name and renamed once complete; a
complete folder is left as it is. "tiny" runs the same code at widths that a
test can afford (the widths the interfaces fix stay: 1024 encoder values,
states of 640, embeddings of 512 and 256).

The recipes are in recipes/production_*.py and make_production_gguf.py."""

import argparse
import base64
import importlib
import json
import os
import random
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

SPEECH = "parakeet-ultra-onnx"
VOICES = "vobi-voices-onnx"
NOTES = "gemma-4-e4b-it-gguf"
NOTES_FILE = "gemma-4-E4B-it-Q4_K_M.gguf"

# The recipes' parameters per scale; the production widths are their
# defaults.
GRAPHS = {
    "production": {
        "vocab": 8193,
        "encoder": {},
        "decoder": {},
        "segmentation": {},
        "embedding": {},
        "streaming": {},
    },
    "tiny": {
        "vocab": 65,
        "encoder": {"layers": "1", "ff": "256", "heads": "2", "sub_channels": "8"},
        "decoder": {},
        "segmentation": {"hidden": "16", "layers": "1", "filters": "8", "channels": "8", "dense": "16"},
        "embedding": {"channels": "4", "blocks": "1,1,1,1"},
        "streaming": {"layers": "1", "ff": "256", "tf_width": "32", "tf_layers": "1", "sub_channels": "8"},
    },
}


def onnx_files(scale):
    t = GRAPHS[scale]
    vocab = {"vocab": str(t["vocab"])}
    return [
        (SPEECH, "nemo128.onnx", "production_asr_preprocessor", {}),
        (SPEECH, "encoder-model.int8.onnx", "production_asr_encoder", t["encoder"]),
        (SPEECH, "decoder_joint-model.int8.onnx", "production_asr_decoder_joint", {**t["decoder"], **vocab}),
        (VOICES, "Segmentation.onnx", "production_diar_segmentation", t["segmentation"]),
        (VOICES, "FBank.onnx", "production_diar_fbank", {}),
        (VOICES, "Embedding.onnx", "production_diar_embedding", t["embedding"]),
        (VOICES, "EmbeddingTrunk.int8.onnx", "production_diar_embedding", {**t["embedding"], "variant": "int8_trunk"}),
        (VOICES, "PldaRho.onnx", "production_diar_plda_rho", {}),
        (VOICES, "Nemotron3Diarizer_fast128.int8.onnx", "production_diar_streaming", t["streaming"]),
    ]


def parameter_count(model):
    count = sum(int(np.prod(t.dims)) for t in model.graph.initializer)
    for node in model.graph.node:
        if node.op_type == "Constant":
            count += sum(int(np.prod(a.t.dims)) for a in node.attribute if a.name == "value")
    return count


def write_graph(path, recipe, params):
    module = importlib.import_module(f"recipes.{recipe}")
    graph = module.build(params)
    metadata = module.metadata(params) if hasattr(module, "metadata") else None
    model = graph.model(metadata)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, path)
    return parameter_count(model)


def vocab_text(size, seed=3):
    """size entries: "<unk>", pieces of made-up words (about half of them
    start a word, with U+2581: one syllable mostly, two at times; the others
    are one to four letters that continue one), and "<blk>" last; about 11.5
    bytes a line, as the shipped vocabulary has."""
    rng = random.Random(seed)
    onsets = ["", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z",
              "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "y"]
    codas = ["", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ng"]
    letters = "abcdefghijklmnopqrstuvwxyz"
    seen = set()
    lines = ["<unk> 0"]
    while len(lines) < size - 1:
        if rng.random() < 0.55:
            syllables = 2 if rng.random() < 0.15 else 1
            piece = "\u2581" + "".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas)
                                       for _ in range(syllables))
        else:
            piece = "".join(rng.choice(letters) for _ in range(rng.randint(1, 4)))
        if piece in seen:
            continue
        seen.add(piece)
        lines.append(f"{piece} {len(lines)}")
    lines.append(f"<blk> {size - 1}")
    return "\n".join(lines) + "\n"


def plda_json(dim=128, seed=31):
    """plda-parameters.json: psi (what the clustering reads) beside the
    mean and transform a PLDA export carries."""
    rng = np.random.default_rng(seed)

    def tensor(values):
        values = np.asarray(values, np.float32)
        return {"dtype": "float32", "shape": list(values.shape),
                "data_base64": base64.b64encode(values.tobytes()).decode("ascii")}

    psi = np.sort(np.exp(rng.standard_normal(dim)))[::-1]
    return json.dumps({"tensors": {"psi": tensor(psi), "mu": tensor(rng.standard_normal(dim) * 0.1),
                                   "tr": tensor(rng.standard_normal((dim, dim)) / np.sqrt(dim))}}, indent=1)


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make(out, scale, llama, threads):
    if os.path.exists(os.path.join(out, "models.json")):
        print(f"{out}: already complete")
        return 0
    work = out + ".partial"
    shutil.rmtree(work, ignore_errors=True)
    for bundle in (SPEECH, VOICES, NOTES):
        os.makedirs(os.path.join(work, bundle))
    written = {}

    def record(bundle, name, params=None):
        path = os.path.join(work, bundle, name)
        written[f"{bundle}/{name}"] = {"bytes": os.path.getsize(path), **({"parameters": params} if params else {})}
        print(f"  {bundle}/{name}: {os.path.getsize(path)} bytes" + (f", {params} parameters" if params else ""),
              flush=True)

    vocab = GRAPHS[scale]["vocab"]
    write_text(os.path.join(work, SPEECH, "vocab.txt"), vocab_text(vocab))
    record(SPEECH, "vocab.txt")
    config = {"model_type": "tdt-stand-in", "sample_rate": 16000, "features": 128, "subsampling_factor": 8,
              "encoder_width": 1024, "vocab_size": vocab, "durations": [0, 1, 2, 3, 4], "weights": "random"}
    write_text(os.path.join(work, SPEECH, "config.json"), json.dumps(config) + "\n")
    record(SPEECH, "config.json")
    for bundle, name, recipe, params in onnx_files(scale):
        record(bundle, name, write_graph(os.path.join(work, bundle, name), recipe, params))
    write_text(os.path.join(work, VOICES, "plda-parameters.json"), plda_json())
    record(VOICES, "plda-parameters.json")
    silence = (np.random.default_rng(37).standard_normal(512) * 0.1).astype("<f4")
    silence.tofile(os.path.join(work, VOICES, "learnable_sil_emb.bin"))
    record(VOICES, "learnable_sil_emb.bin")

    import make_production_gguf
    params = make_production_gguf.make(os.path.join(llama, "src", "models", "ggml-vocab-gemma-4.gguf"),
                                       os.path.join(llama, "build", "bin", "llama-quantize"),
                                       os.path.join(work, NOTES, NOTES_FILE), scale, threads)
    record(NOTES, NOTES_FILE, params)

    write_text(os.path.join(work, "models.json"), json.dumps({"scale": scale, "files": written}, indent=1) + "\n")
    shutil.rmtree(out, ignore_errors=True)
    os.replace(work, out)
    print(f"{out}: complete")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--llama", required=True, help="the llama.cpp dependency folder (src/ and build/)")
    ap.add_argument("--scale", choices=sorted(GRAPHS), default="production")
    ap.add_argument("--threads", type=int, default=6, help="threads of llama-quantize")
    args = ap.parse_args()
    # gguf-py comes with the llama.cpp source.
    sys.path.insert(0, os.path.join(args.llama, "src", "gguf-py"))
    return make(args.out, args.scale, args.llama, args.threads)


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    sys.exit(main())
