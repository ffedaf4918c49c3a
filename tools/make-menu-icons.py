#!/usr/bin/env python3
"""Draws the application's own artwork: the status menu's "Default" icon set, the three row
icons and the application image "Tamberlyn". Shapes are antialiased by 4x4 supersampling and written as @2x PNGs.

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


def render_layers(path, size_pt, layers, scale=2, samples=4):
    """layers: (coverage, rgb) pairs painted in order, each over the ones before it."""
    px = size_pt * scale
    def pixel(x, y):
        acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
        for shape, rgb in layers:
            total = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    total += shape((x + (sx + 0.5) / samples) / scale, (y + (sy + 0.5) / samples) / scale)
            a = min(1.0, total / (samples * samples))
            acc = [c * (1 - a) + (v / 255) * a for c, v in zip(acc, rgb)] + [acc[3] * (1 - a) + a]
        alpha = acc[3]
        if alpha == 0:
            return (0, 0, 0, 0)
        return tuple(round(255 * min(1.0, c / alpha)) for c in acc[:3]) + (round(255 * alpha),)
    png(path, px, px, pixel)


def rounded_square(x0, y0, side, radius):
    def inside(x, y):
        dx = max(x0 + radius - x, 0, x - (x0 + side - radius))
        dy = max(y0 + radius - y, 0, y - (y0 + side - radius))
        return 1.0 if x0 <= x <= x0 + side and y0 <= y <= y0 + side and math.hypot(dx, dy) <= radius else 0.0
    return inside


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
    # The application image: the connected mark, white on a blue tile.
    render_layers(os.path.join(resources, "Tamberlyn@2x.png"), 64,
                  [(rounded_square(4, 4, 56, 12), (38, 110, 196)),
                   (union(ring(32, 32, 17, 4.5), disc(32, 32, 8)), (255, 255, 255))])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/Tamberlyn")
