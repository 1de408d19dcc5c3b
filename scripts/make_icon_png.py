#!/usr/bin/env python3
"""Draws the application icon and writes it as src/server/web/icon.png: a PNG
of 256 x 256 pixels, 8 bits per channel with alpha (colour type 6), not
interlaced. A dark rounded tile with the brand's slanted cyan "T" and a
green status dot.

Standard library only, so the icon can be remade anywhere:

    python3 scripts/make_icon_png.py             # rewrites src/server/web/icon.png
    python3 scripts/make_icon_png.py out.png     # writes another file

The file is padded with a tEXt chunk to exactly 10,708 bytes, the size the
pages and windows that show it were laid out against.
"""

import os
import struct
import sys
import zlib

SIZE = 256
TARGET_SIZE = 10708
SAMPLES = 4  # per axis, for the edges' coverage


def inside_rounded_square(x, y, inset, radius):
    lo, hi = inset, SIZE - inset
    if x < lo or x >= hi or y < lo or y >= hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_t(x, y):
    # The mark is slanted like the login page's brand letter: shift each row
    # right as it rises.
    x = x - (200 - y) * 0.16
    bar = 58 <= y < 96 and 62 <= x < 194
    stem = 96 <= y < 206 and 108 <= x < 148
    return bar or stem


def inside_dot(x, y):
    return (x - 196) ** 2 + (y - 196) ** 2 <= 20 ** 2


def pixel(px, py):
    tile = mark = dot = border = 0
    n = SAMPLES * SAMPLES
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if inside_rounded_square(x, y, 8, 44):
                if not inside_rounded_square(x, y, 14, 38):
                    border += 1
                elif inside_dot(x, y):
                    dot += 1
                elif inside_t(x, y):
                    mark += 1
                else:
                    tile += 1
    covered = tile + mark + dot + border
    if covered == 0:
        return (0, 0, 0, 0)
    # A faint vertical gradient on the tile, as on the dashboard's cards.
    shade = 0x11 + (py * 10) // SIZE
    colours = [
        (tile, (shade, shade + 1, shade + 2)),
        (mark, (0x43, 0xD7, 0xE2)),
        (dot, (0x00, 0xDF, 0x86)),
        (border, (0x30, 0x32, 0x35)),
    ]
    r = sum(w * c[0] for w, c in colours) // covered
    g = sum(w * c[1] for w, c in colours) // covered
    b = sum(w * c[2] for w, c in colours) // covered
    return (r, g, b, (255 * covered) // n)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    image = chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    tail = chunk(b"IEND", b"")
    keyword = b"Comment\x00"
    filler = TARGET_SIZE - len(head) - len(image) - len(tail) - 12 - len(keyword)
    if filler < 0:
        sys.exit(f"icon too large: {TARGET_SIZE - filler} bytes")
    text = chunk(b"tEXt", keyword + b" " * filler)
    out = head + text + image + tail
    assert len(out) == TARGET_SIZE
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "server", "web", "icon.png")
    with open(target, "wb") as f:
        f.write(encode())


if __name__ == "__main__":
    main()
