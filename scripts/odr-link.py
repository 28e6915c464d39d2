#!/usr/bin/env python3
"""Links a program of the one-definition check tree (VOBI_ODR_CHECK).

Takes the compiler's link line and makes it an incremental link instead: the
objects and static archives are merged into one relocatable file of LTO
bytecode. The link-time pass still reads in every type of every object the
program pulls in and fails on two different definitions of one name, but
no machine code is generated, which is most of the cost of an LTO link.
Shared libraries cannot go into a relocatable file and hold none of our
types, so they are left out with everything that only concerns them. A
program the build itself runs (marked with BUILD_TOOL_MARK by
`vobi_build_tool`) is linked for real, after the same check.
Usage: odr-link.py <compiler> <link arguments>..."""
import os
import re
import sys

SHARED = re.compile(r"\.so(\.\d+)*$")
BUILD_TOOL_MARK = "--vobi-build-tool"


def kept(arg: str) -> bool:
    if SHARED.search(arg) or arg.startswith("-l"):
        return False
    return not arg.startswith(("-Wl,-rpath", "-Wl,--enable-new-dtags"))


def main(argv: list[str]) -> None:
    if len(argv) < 2:
        sys.exit("odr-link.py: usage: odr-link.py <compiler> <link arguments>...")
    compiler, args = argv[1], argv[2:]
    if BUILD_TOOL_MARK in args:
        os.execvp(compiler, [compiler] + [a for a in args if a != BUILD_TOOL_MARK])
    line = [compiler, "-r", "-nostdlib", "-flinker-output=rel"] + [a for a in args if kept(a)]
    os.execvp(compiler, line)


if __name__ == "__main__":
    main(sys.argv)
