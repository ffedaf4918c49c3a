#!/usr/bin/env python3
"""Draws the application's own status-menu artwork: the "Default" icon set and the three row
icons. Shapes are antialiased by 4x4 supersampling and written as @2x PNGs.

    tools/make-menu-icons.py resources/Tamberlyn
"""
import math
import os
import struct
import sys
import zlib


def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def render(path, size_pt, coverage, rgb=(0, 0, 0), scale=2, samples=4):
    """coverage(x, y) in points, y down, gives 0..1 for one sample."""
    px = size_pt * scale
    def pixel(x, y):
        total = 0.0
        for sy in range(samples):
            for sx in range(samples):
                total += coverage((x + (sx + 0.5) / samples) / scale, (y + (sy + 0.5) / samples) / scale)
        a = total / (samples * samples)
        return (rgb[0], rgb[1], rgb[2], round(255 * min(1.0, a)))
    png(path, px, px, pixel)


def ring(cx, cy, radius, width):
    return lambda x, y: 1.0 if abs(math.hypot(x - cx, y - cy) - radius) <= width / 2 else 0.0


def disc(cx, cy, radius):
    return lambda x, y: 1.0 if math.hypot(x - cx, y - cy) <= radius else 0.0


def union(*shapes):
    return lambda x, y: max(s(x, y) for s in shapes)


def faded(shape, alpha):
    return lambda x, y: shape(x, y) * alpha


def main(resources):
    folder = os.path.join(resources, "Menu Icons", "Default.TamberlynMenuIcons")
    os.makedirs(folder, exist_ok=True)
    c, r = 9.0, 6.5
    render(os.path.join(folder, "template_disconnected@2x.png"), 18, ring(c, c, r, 1.6))
    render(os.path.join(folder, "template_connected@2x.png"), 18, union(ring(c, c, r, 1.6), disc(c, c, 3.2)))
    frames = 12
    for i in range(frames):
        angle = -math.pi / 2 + 2 * math.pi * i / frames
        dot = disc(c + r * math.cos(angle), c + r * math.sin(angle), 2.3)
        render(os.path.join(folder, "template_%d@2x.png" % i), 18, union(faded(ring(c, c, r, 1.2), 0.45), dot))
    render(os.path.join(resources, "menu_connected@2x.png"), 16, disc(8, 8, 4.5), (52, 168, 83))
    render(os.path.join(resources, "menu_connecting@2x.png"), 16, disc(8, 8, 4.5), (242, 166, 32))
    render(os.path.join(resources, "menu_disconnected@2x.png"), 16, ring(8, 8, 4, 1.5), (128, 128, 128))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/Tamberlyn")
