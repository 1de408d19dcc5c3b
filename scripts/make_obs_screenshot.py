#!/usr/bin/env python3
"""Draws the simulated OBS instance's program picture and encodes it as a
baseline JPEG (JFIF, 480 x 270, three components, 4:4:4, standard Huffman
tables), then writes it into src/simulators/obs_screenshot_jpeg.cpp.

Standard library only, so the picture can be remade anywhere:

    python3 scripts/make_obs_screenshot.py            # rewrites the .cpp
    python3 scripts/make_obs_screenshot.py out.jpg    # also writes the file

The file is padded with a comment segment to exactly 6,195 bytes (8,260
Base64 characters), the size clients of the simulator were written against.
"""

import math
import os
import sys

WIDTH, HEIGHT = 480, 270
TARGET_SIZE = 6195
QUALITY = 75

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]

# Example quantisation tables of ITU-T T.81 Annex K, natural order.
LUMA_Q = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
CHROMA_Q = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
]

# Typical Huffman tables of Annex K.3: code counts per length, then values.
DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282"
    "090a161718191a25262728292a3435363738393a434445464748494a535455565758595a63"
    "6465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6"
    "a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6"
    "e7e8e9eaf1f2f3f4f5f6f7f8f9fa"))
AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a"
    "162434e125f11718191a262728292a35363738393a434445464748494a535455565758595a"
    "636465666768696a737475767778797a82838485868788898a92939495969798999aa2a3a4"
    "a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5"
    "e6e7e8e9eaf2f3f4f5f6f7f8f9fa"))


def scaled(table, quality):
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [min(255, max(1, (q * scale + 50) // 100)) for q in table]


def huffman_codes(spec):
    counts, values = spec
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


# The picture: a test card of the stage scene, colour bars over a dark
# gradient with a lower band, drawn in flat areas so it stays small.
BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0),
        (192, 0, 192), (192, 0, 0), (0, 0, 192)]


def pixel(x, y):
    # Edges fall on 8-pixel block borders: flat blocks cost a few bits each.
    if y < 176:
        return BARS[(x // 8) * len(BARS) // (WIDTH // 8)]
    if y < 200:
        return (16, 16, 16)
    if 208 <= y < 256 and 24 <= x < 456 and (x // 24) % 2 == 1:
        return (235, 120, 20)
    shade = 24 + (x // 8) // 2
    return (shade, shade, shade + 16)


def to_ycbcr(r, g, b):
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = -0.168736 * r - 0.331264 * g + 0.5 * b + 128
    cr = 0.5 * r - 0.418688 * g - 0.081312 * b + 128
    return y, cb, cr


COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]
ALPHA = [math.sqrt(0.5)] + [1.0] * 7


def fdct(block):
    rows = []
    for y in range(8):
        row = block[y * 8:(y + 1) * 8]
        rows.append([0.5 * ALPHA[u] * sum(row[x] * COS[u][x] for x in range(8)) for u in range(8)])
    out = [0.0] * 64
    for u in range(8):
        for v in range(8):
            out[v * 8 + u] = 0.5 * ALPHA[v] * sum(rows[y][u] * COS[v][y] for y in range(8))
    return out


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        self.acc = (self.acc << length) | code
        self.n += length
        while self.n >= 8:
            byte = (self.acc >> (self.n - 8)) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)  # byte stuffing
            self.n -= 8
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


def magnitude(value):
    size = abs(value).bit_length()
    bits = value if value >= 0 else value + (1 << size) - 1
    return size, bits


def encode_block(writer, coefficients, quant, previous_dc, dc_codes, ac_codes):
    q = [int(round(coefficients[ZIGZAG[i]] / quant[ZIGZAG[i]])) for i in range(64)]
    diff = q[0] - previous_dc
    size, bits = magnitude(diff)
    writer.put(*dc_codes[size])
    if size:
        writer.put(bits, size)
    run = 0
    for value in q[1:]:
        if value == 0:
            run += 1
            continue
        while run > 15:
            writer.put(*ac_codes[0xF0])
            run -= 16
        size, bits = magnitude(value)
        writer.put(*ac_codes[(run << 4) | size])
        writer.put(bits, size)
        run = 0
    if run:
        writer.put(*ac_codes[0x00])
    return q[0]


def segment(marker, payload):
    return bytes([0xFF, marker]) + (len(payload) + 2).to_bytes(2, "big") + payload


def dht(table_class, table_id, spec):
    counts, values = spec
    return segment(0xC4, bytes([(table_class << 4) | table_id]) + bytes(counts) + bytes(values))


def encode(quality):
    luma_q, chroma_q = scaled(LUMA_Q, quality), scaled(CHROMA_Q, quality)
    planes = [[], [], []]
    for y in range((HEIGHT + 7) // 8 * 8):
        for x in range(WIDTH):
            for plane, value in zip(planes, to_ycbcr(*pixel(x, min(y, HEIGHT - 1)))):
                plane.append(value - 128)
    padded_height = len(planes[0]) // WIDTH
    tables = [(luma_q, huffman_codes(DC_LUMA), huffman_codes(AC_LUMA)),
              (chroma_q, huffman_codes(DC_CHROMA), huffman_codes(AC_CHROMA)),
              (chroma_q, huffman_codes(DC_CHROMA), huffman_codes(AC_CHROMA))]
    writer = BitWriter()
    dc = [0, 0, 0]
    for by in range(0, padded_height, 8):
        for bx in range(0, WIDTH, 8):
            for c in range(3):
                block = [planes[c][(by + y) * WIDTH + bx + x] for y in range(8) for x in range(8)]
                quant, dc_codes, ac_codes = tables[c]
                dc[c] = encode_block(writer, fdct(block), quant, dc[c], dc_codes, ac_codes)
    writer.flush()

    head = bytearray(b"\xFF\xD8")
    head += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    tail = bytearray()
    tail += segment(0xDB, bytes([0]) + bytes(luma_q[i] for i in ZIGZAG))
    tail += segment(0xDB, bytes([1]) + bytes(chroma_q[i] for i in ZIGZAG))
    tail += segment(0xC0, bytes([8]) + HEIGHT.to_bytes(2, "big") + WIDTH.to_bytes(2, "big") +
                    bytes([3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]))
    tail += dht(0, 0, DC_LUMA) + dht(1, 0, AC_LUMA) + dht(0, 1, DC_CHROMA) + dht(1, 1, AC_CHROMA)
    tail += segment(0xDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    tail += writer.out + b"\xFF\xD9"
    return bytes(head), bytes(tail)


def build():
    head, tail = encode(QUALITY)
    room = TARGET_SIZE - len(head) - len(tail)
    note = b"TARVO Vondra Monitor: quadro de teste do simulador OBS"
    if room < len(note) + 4:
        sys.exit(f"the picture takes {len(head) + len(tail)} bytes: lower QUALITY")
    comment = segment(0xFE, note.ljust(room - 4, b" "))
    data = head + comment + tail
    assert len(data) == TARGET_SIZE
    return data


def write_cpp(data, path):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    text = (
        "// Generated by scripts/make_obs_screenshot.py: edit the script, not this file.\n"
        "#include \"simulators/obs_screenshot_jpeg.h\"\n"
        "\n"
        "namespace tvm::simulators {\n"
        "\n"
        "namespace {\n"
        "\n"
        "// clang-format off\n"
        f"constexpr unsigned char kObsScreenshotJpeg[{len(data)}] = {{\n"
        + "\n".join(lines) + "\n"
        "};\n"
        "// clang-format on\n"
        "\n"
        "}  // namespace\n"
        "\n"
        "std::string_view obs_screenshot_jpeg() {\n"
        "  return {reinterpret_cast<const char*>(kObsScreenshotJpeg), sizeof kObsScreenshotJpeg};\n"
        "}\n"
        "\n"
        "}  // namespace tvm::simulators\n")
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    data = build()
    write_cpp(data, os.path.join(root, "src", "simulators", "obs_screenshot_jpeg.cpp"))
    if len(sys.argv) > 1:
        with open(sys.argv[1], "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
