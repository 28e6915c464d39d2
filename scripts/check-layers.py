#!/usr/bin/env python3
"""Fails when a module includes a module above its own.

Two layered trees are checked, each given by its folder:

  libs/vobi-core   the core's modules, lowest first. A module may include only
                   modules of a lower rank; models, agents and telemetry share
                   one rank just above records and do not use each other. A
                   header of the old flat layout ("vobi-core/x.hpp") is
                   refused too.
  apps/vobi/app    vobi-app's folders (src/<folder> and
                   include/vobi-app/<folder>): processing, tray and lan side by
                   side, none using another, and engine above them all. The
                   tray application's start-up and run loop stand in engine/
                   because they drive the engine's jobs, recordings and
                   updates; tray/ holds only what the tray itself needs.
                   Tests, benchmarks, tools and main.cpp stand above all.

Usage: check-layers.py [<libs/vobi-core folder>] [--app <apps/vobi/app folder>]"""
import pathlib
import re
import sys

CORE_RANKS = {
    "records": 0,
    "models": 1, "agents": 1, "telemetry": 1,
    "transcript": 2,
    "naming": 3,
    "notes": 4,
    "memory": 5,
    "sync": 6,
    "lan": 7,
}
APP_RANKS = {
    "processing": 0, "tray": 0, "lan": 0,
    "engine": 1,
}
SOURCES = (".hpp", ".cpp", ".h")


def include_pattern(library: str):
    return re.compile(r'^\s*#\s*include\s*[<"]' + re.escape(library) + r'/([^>"]+)[>"]')


def check_file(path, module, ranks, pattern, shown_from):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = pattern.match(line)
        if not match:
            continue
        target = match.group(1).split("/")
        where = f"{path.relative_to(shown_from)}:{number}"
        if len(target) != 2 or target[0] not in ranks:
            yield f"{where}: {match.group(0).strip()} names no module"
        elif target[0] != module and ranks[target[0]] >= ranks[module]:
            yield f"{where}: {module} includes {target[0]}, which is not below it"


def core_problems(core: pathlib.Path):
    pattern = include_pattern("vobi-core")
    for module_dir in sorted(p for p in core.iterdir() if p.is_dir()):
        module = module_dir.name
        if module not in CORE_RANKS:
            yield f"{module_dir}: a folder that is not a known module"
            continue
        for path in sorted(module_dir.rglob("*")):
            if path.suffix in SOURCES:
                yield from check_file(path, module, CORE_RANKS, pattern, core.parent.parent)


def app_problems(app: pathlib.Path):
    pattern = include_pattern("vobi-app")
    for folder in (app / "src", app / "include" / "vobi-app"):
        for module_dir in sorted(p for p in folder.iterdir() if p.is_dir()):
            module = module_dir.name
            if module not in APP_RANKS:
                yield f"{module_dir}: a folder that is not a known part of vobi-app"
                continue
            for path in sorted(module_dir.rglob("*")):
                if path.suffix in SOURCES:
                    yield from check_file(path, module, APP_RANKS, pattern, app.parent.parent.parent)


def main() -> int:
    args = sys.argv[1:]
    found = []
    if "--app" in args:
        at = args.index("--app")
        found += list(app_problems(pathlib.Path(args[at + 1])))
        del args[at:at + 2]
        if not args:
            return report(found)
    core = pathlib.Path(args[0]) if args else pathlib.Path(__file__).parent.parent / "libs/vobi-core"
    found += list(core_problems(core))
    return report(found)


def report(found) -> int:
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
