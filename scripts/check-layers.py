#!/usr/bin/env python3
"""Fails when a vobi-core module includes a module above its own.

The modules, lowest first. A module may include only modules of a lower
rank; models, agents and telemetry share one rank just above records and do
not use each other. A header of the old flat layout ("vobi-core/x.hpp") is
refused too. Usage: check-layers.py [<libs/vobi-core folder>]"""
import pathlib
import re
import sys

RANKS = {
    "records": 0,
    "models": 1, "agents": 1, "telemetry": 1,
    "transcript": 2,
    "naming": 3,
    "notes": 4,
    "memory": 5,
    "sync": 6,
    "lan": 7,
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]vobi-core/([^>"]+)[>"]')


def problems(core: pathlib.Path):
    for module_dir in sorted(p for p in core.iterdir() if p.is_dir()):
        module = module_dir.name
        if module not in RANKS:
            yield f"{module_dir}: a folder that is not a known module"
            continue
        for path in sorted(module_dir.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")
                where = f"{path.relative_to(core.parent.parent)}:{number}"
                if len(target) != 2 or target[0] not in RANKS:
                    yield f"{where}: {match.group(0).strip()} names no module"
                elif target[0] != module and RANKS[target[0]] >= RANKS[module]:
                    yield f"{where}: {module} includes {target[0]}, which is not below it"


def main() -> int:
    core = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "libs/vobi-core"
    found = list(problems(core))
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
