#!/usr/bin/env python3
"""Draws the built-in logo and the window icon (the committed PNGs are what the build embeds).

A blue-to-teal tile with rounded corners carrying a white shield with a mouse pointer.
Usage: draw_logo.py SIZE OUT.png
"""
import struct
import sys
import zlib

PRIMARY = (0x1E, 0x3A, 0x8A)
ACCENT = (0x0E, 0xA5, 0xA4)
SUPERSAMPLE = 4


def inside_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_shield(x, y):
    # Flat top with a slight dip, straight sides, then a curve to a point at the bottom.
    if y < 0.20 or y > 0.86 or x < 0.24 or x > 0.76:
        return False
    half = 0.26
    if y > 0.52:
        t = (y - 0.52) / (0.86 - 0.52)
        half = 0.26 * (1 - t ** 1.6)
    top = 0.20 + 0.03 * (1 - ((x - 0.5) / 0.26) ** 2)
    return abs(x - 0.5) <= half and y >= top


def inside_triangle(p, a, b, c):
    def side(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])

    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def inside_pointer(x, y):
    tip = (0.42, 0.32)
    head = inside_triangle((x, y), tip, (0.42, 0.68), (0.64, 0.56))
    # Tail from the middle of the arrow head down and right.
    ux, uy = 0.5, 0.62
    dx, dy = 0.08, 0.16
    length = (dx * dx + dy * dy) ** 0.5
    along = ((x - ux) * dx + (y - uy) * dy) / length
    across = abs((x - ux) * dy - (y - uy) * dx) / length
    tail = 0 <= along <= length and across <= 0.035
    return head or tail


def pixel(px, py, size):
    acc = [0.0, 0.0, 0.0, 0.0]
    n = SUPERSAMPLE
    for sy in range(n):
        for sx in range(n):
            x = (px + (sx + 0.5) / n) / size
            y = (py + (sy + 0.5) / n) / size
            if not inside_rounded_square(x, y, 0.22):
                continue
            if inside_shield(x, y):
                colour = PRIMARY if inside_pointer(x, y) else (255, 255, 255)
            else:
                t = (x + y) / 2
                colour = tuple(PRIMARY[i] * (1 - t) + ACCENT[i] * t for i in range(3))
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return tuple(round(acc[i] / acc[3]) for i in range(3)) + (round(255 * acc[3] / (n * n)),)


def png(size):
    rows = bytearray()
    for py in range(size):
        rows.append(0)
        for px in range(size):
            rows.extend(pixel(px, py, size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[2], "wb") as f:
        f.write(png(int(sys.argv[1])))
