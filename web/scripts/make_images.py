#!/usr/bin/env python3
"""Draws the page's logo mark (a rounded square with a stylised "V" and a spark) as PNG files.

The images are plain RGBA rasters written with zlib, so no imaging library is needed. Run from web/:
    python3 scripts/make_images.py
"""
import math
import struct
import zlib


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def coverage(size, inside, samples=4):
    """Anti-aliased coverage of a shape given as a predicate on unit coordinates."""
    def cover(x, y):
        hits = 0
        for sy in range(samples):
            for sx in range(samples):
                u = (x + (sx + 0.5) / samples) / size
                v = (y + (sy + 0.5) / samples) / size
                hits += inside(u, v)
        return hits / (samples * samples)
    return cover


def rounded_square(u, v, r=0.22):
    dx = max(abs(u - 0.5) - (0.5 - r), 0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0)
    return dx * dx + dy * dy <= r * r


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def mark(u, v):
    stroke = 0.075
    left = seg_dist(u, v, 0.28, 0.30, 0.48, 0.72) <= stroke
    right = seg_dist(u, v, 0.48, 0.72, 0.70, 0.30) <= stroke
    return left or right


def spark(u, v):
    du, dv = abs(u - 0.74), abs(v - 0.26)
    return math.sqrt(du) + math.sqrt(dv) <= math.sqrt(0.085)


def logo(size):
    bg = coverage(size, rounded_square)
    fg = coverage(size, mark)
    sp = coverage(size, spark)

    def pixel(x, y):
        a = bg(x, y)
        t = (x + y) / (2 * size)
        base = (int(37 + 40 * t), int(99 + 30 * t), int(235 - 40 * t))
        f = fg(x, y)
        s = sp(x, y)
        r = base[0] * (1 - f) + 255 * f
        g = base[1] * (1 - f) + 255 * f
        b = base[2] * (1 - f) + 255 * f
        r = r * (1 - s) + 253 * s
        g = g * (1 - s) + 224 * s
        b = b * (1 - s) + 71 * s
        return bytes((int(r), int(g), int(b), int(round(a * 255))))
    return png(size, size, pixel)


if __name__ == "__main__":
    with open("public/logo-avatar.png", "wb") as f:
        f.write(logo(72))
    with open("public/logo.png", "wb") as f:
        f.write(logo(256))
