"""Writes one test graph: make_onnx.py <recipe> <out.onnx> [key=value ...]

Each recipe is a module recipes/<recipe>.py with build(params) -> onnxgen.Graph
and, optionally, METADATA (a dict) or metadata(params)."""

import importlib
import os
import sys


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    recipe, out = argv[1], argv[2]
    params = {}
    for item in argv[3:]:
        key, sep, value = item.partition("=")
        if not sep:
            print(f"make_onnx: parameter {item!r} is not key=value", file=sys.stderr)
            return 2
        params[key] = value
    module = importlib.import_module(f"recipes.{recipe}")
    graph = module.build(params)
    metadata = module.metadata(params) if hasattr(module, "metadata") else getattr(module, "METADATA", None)
    tmp = out + ".tmp"
    graph.save(tmp, metadata=metadata)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main(sys.argv))
