#!/usr/bin/env python3
"""Writes the Windows icon (.ico) of data/olvadin.svg's picture at the sizes Windows asks for.

The shapes are those of the SVG, drawn here with 4x4 supersampling, so the build needs no
image library: 16 to 64 pixels as 32-bit bitmaps, 256 as PNG (as Windows Vista and later read).
usage: make_icon.py OUT.ico
"""
import struct
import sys
import zlib

BLUE = (0x25, 0x63, 0xEB)
WHITE = (0xFF, 0xFF, 0xFF)
PALE = (0xBF, 0xDB, 0xFE)
SLATE = (0x64, 0x74, 0x8B)


def rounded_rect(x, y, w, h, r):
    def inside(px, py):
        if not (x <= px <= x + w and y <= py <= y + h):
            return False
        cx = min(max(px, x + r), x + w - r)
        cy = min(max(py, y + r), y + h - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    return inside


def polygon(points):
    def inside(px, py):
        hit = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


# Painted in order, later shapes over earlier ones, in the SVG's 256-unit space.
SHAPES = [
    (rounded_rect(8, 8, 240, 240, 44), BLUE),
    (polygon([(72, 40), (160, 40), (196, 76), (196, 216), (72, 216)]), WHITE),
    (polygon([(160, 40), (160, 76), (196, 76)]), PALE),
    (rounded_rect(88, 140, 10, 24, 5), BLUE),
    (rounded_rect(104, 124, 10, 56, 5), BLUE),
    (rounded_rect(120, 112, 10, 80, 5), BLUE),
    (rounded_rect(136, 130, 10, 44, 5), BLUE),
    (rounded_rect(152, 144, 10, 16, 5), BLUE),
    (rounded_rect(88, 84, 60, 8, 4), SLATE),
    (rounded_rect(88, 100, 88, 8, 4), SLATE),
    (rounded_rect(88, 196, 88, 8, 4), SLATE),
]


def render(size):
    """Rows of (r, g, b, a), top row first."""
    samples = 4
    scale = 256.0 / size
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    px = (x + (sx + 0.5) / samples) * scale
                    py = (y + (sy + 0.5) / samples) * scale
                    colour = None
                    for inside, fill in SHAPES:
                        if inside(px, py):
                            colour = fill
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (samples * samples)))
        rows.append(row)
    return rows


def bitmap_entry(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_stride * size)


def png_entry(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    sizes = [16, 24, 32, 48, 64, 256]
    images = []
    for size in sizes:
        rows = render(size)
        images.append(png_entry(size, rows) if size == 256 else bitmap_entry(size, rows))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
