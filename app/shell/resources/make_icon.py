#!/usr/bin/env python3
"""Writes app_icon.ico: a teal ring on a transparent ground at 16, 24, 32, 48, 64 and 256 pixels.

The small sizes are 32-bit DIBs, the 256-pixel one a PNG, as Windows icon files hold them.
Run it again only to change the picture; the .ico is committed.
"""
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 256]


def pixels(size):
    """Rows top to bottom of (b, g, r, a)."""
    rows = []
    c = (size - 1) / 2.0
    outer, inner = size * 0.46, size * 0.28
    for y in range(size):
        row = []
        for x in range(size):
            d = ((x - c) ** 2 + (y - c) ** 2) ** 0.5
            if inner <= d <= outer:
                row.append((0x8A, 0x9A, 0x12, 0xFF))
            elif d < inner * 0.55:
                row.append((0xF0, 0xF0, 0xF0, 0xFF))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def dib(size):
    rows = pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes(v for p in row for v in p) for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # transparency comes from alpha
    return header + xor + mask


def png(size):
    rows = pixels(size)
    raw = b"".join(b"\0" + bytes(v for (b, g, r, a) in row for v in (r, g, b, a)) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(path):
    images = [png(s) if s >= 256 else dib(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "app_icon.ico")
