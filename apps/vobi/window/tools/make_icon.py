#!/usr/bin/env python3
"""Draws the application icon: a rounded tile with five voice bars, 256x256
RGBA PNG, written without any imaging library."""
import struct
import sys
import zlib

SIZE = 256
RADIUS = 56
TILE = (47, 111, 223)
BAR = (255, 255, 255)
BARS = [(72, 0.30), (100, 0.55), (128, 0.80), (156, 0.55), (184, 0.30)]
BAR_HALF_WIDTH = 9


def inside_rounded(x, y):
    cx = min(max(x, RADIUS), SIZE - 1 - RADIUS)
    cy = min(max(y, RADIUS), SIZE - 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def inside_bar(x, y):
    for centre, height in BARS:
        half = height * SIZE / 2 * 0.8
        if abs(x - centre) <= BAR_HALF_WIDTH and abs(y - SIZE / 2) <= half:
            return True
    return False


def pixel(x, y):
    if not inside_rounded(x, y):
        return (0, 0, 0, 0)
    if inside_bar(x, y):
        return BAR + (255,)
    return TILE + (255,)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(out):
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
