#!/usr/bin/env python3
"""Draws the Palvorn logo and writes assets/palvorn-logo.png (256 px) and
assets/palvorn-logo.ico (16, 32 and 48 px, 32-bit images with an AND mask).

The logo is a gold "P" on a rounded purple square. Every size is rendered from the same shapes
with 4x4 supersampling, so the small icon sizes stay sharp instead of being scaled down.
Only the standard library is used; run it from anywhere: python3 assets/make_logos.py
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4
TOP = (0x6A, 0x35, 0x9C)
BOTTOM = (0x2B, 0x17, 0x45)
GOLD = (0xF5, 0xC5, 0x42)


def in_rounded_square(x, y, lo=0.04, hi=0.96, r=0.2):
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_glyph(x, y):
    if 0.30 <= x <= 0.42 and 0.22 <= y <= 0.80:  # the stem
        return True
    if 0.36 <= x <= 0.50 and (0.22 <= y <= 0.33 or 0.48 <= y <= 0.59):  # the bowl's arms
        return True
    if x >= 0.50:  # the bowl's round side
        d2 = (x - 0.50) ** 2 + (y - 0.405) ** 2
        return 0.075 ** 2 <= d2 <= 0.185 ** 2
    return False


def render(size):
    """Rows of (r, g, b, a) tuples, top row first."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            bg = glyph = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if in_rounded_square(x, y):
                        bg += 1
                        if in_glyph(x, y):
                            glyph += 1
            t = (py + 0.5) / size
            base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            if bg == 0:
                row.append((0, 0, 0, 0))
                continue
            g = glyph / bg
            color = tuple(int(round(base[i] * (1 - g) + GOLD[i] * g)) for i in range(3))
            row.append(color + (int(round(255 * bg / n)),))
        rows.append(row)
    return rows


def png_bytes(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(rows):
    """A 32-bit BGRA device-independent bitmap as an icon image: the header gives twice the
    height (colour image plus mask), rows run bottom-up, and the 1-bit AND mask follows."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico_bytes(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, blob in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        blobs += blob
        offset += len(blob)
    return out + entries + blobs


def main():
    with open(os.path.join(HERE, "palvorn-logo.png"), "wb") as f:
        f.write(png_bytes(render(256)))
    images = [(s, dib_bytes(render(s))) for s in (16, 32, 48)]
    with open(os.path.join(HERE, "palvorn-logo.ico"), "wb") as f:
        f.write(ico_bytes(images))


if __name__ == "__main__":
    main()
