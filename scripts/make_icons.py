#!/usr/bin/python3
"""Draws the application icon (a blue rounded square with a white magnifier ring) at the sizes
the desktop needs and writes them as PNG files into icons/. Standard library only; run again
after changing the drawing."""
import math
import pathlib
import struct
import zlib

ACCENT = (37, 99, 235)


def coverage(x, y, size):
    """Anti-aliased alpha of the drawing at pixel (x, y), 0..1, and whether it is the ring."""
    samples = 4
    square = ring = 0
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            r = 0.2
            dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
            dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
            if math.hypot(dx, dy) <= r:
                square += 1
                d = math.hypot(u - 0.45, v - 0.45)
                on_ring = 0.17 <= d <= 0.27
                on_handle = abs((u - v)) < 0.07 and 0.6 <= (u + v) / 2 <= 0.78
                if on_ring or on_handle:
                    ring += 1
    total = samples * samples
    return square / total, ring / total


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            alpha, white = coverage(x, y, size)
            if alpha == 0:
                row += bytes(4)
                continue
            mix = white / alpha
            rgb = [round(c * (1 - mix) + 255 * mix) for c in ACCENT]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    out = pathlib.Path(__file__).resolve().parent.parent / "icons"
    out.mkdir(exist_ok=True)
    for size, name in ((32, "32x32.png"), (128, "128x128.png")):
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
