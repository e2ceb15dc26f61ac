#!/usr/bin/env python3
"""Draws the application icon, dalvene.zaviri.kestrova, into an icon theme folder.

The brand's kestrel with headphones on a white tile, as one list of shapes that is written
both as the scalable SVG and, anti-aliased from the shapes' distance fields, as the PNGs of
the hicolor sizes a desktop asks for:

    shell/resources/draw-app-icon.py shell/resources/icons

writes icons/hicolor/scalable/apps/dalvene.zaviri.kestrova.svg and
icons/hicolor/<N>x<N>/apps/dalvene.zaviri.kestrova.png for N in SIZES. Python alone, no
libraries; the same run always writes the same bytes.
"""
import math
import os
import struct
import sys
import zlib

NAME = "dalvene.zaviri.kestrova"
SIZES = (16, 24, 32, 48, 64, 128, 256)
# The drawing's own units: a square of this side.
CANVAS = 256

NAVY = "#0e2a3b"
WHITE = "#ffffff"
ORANGE = "#c8743a"
RUST = "#9c5228"
CREAM = "#f6e6cf"
CYAN = "#4bc2d6"
YELLOW = "#f2b100"


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


# Each shape: (kind, parameters, fill colour or None, stroke colour or None, stroke width),
# painted in order. Kinds: "rect" (x, y, w, h, corner radius), "circle" (cx, cy, r),
# "arc" (cx, cy, r, start angle, end angle in degrees, y downwards, drawn from start to end
# through the smaller angles: the headband over the head), "polygon" (points).
SHAPES = [
    ("rect", (18, 18, 220, 220, 50), WHITE, NAVY, 14),
    ("arc", (128, 136, 81, 188.5, 351.5), None, NAVY, 14),
    ("rect", (84, 66, 28, 48, 14), RUST, None, 0),
    ("rect", (144, 66, 28, 48, 14), RUST, None, 0),
    ("circle", (128, 142, 64), ORANGE, None, 0),
    ("circle", (128, 158, 45), CREAM, None, 0),
    ("rect", (32, 116, 30, 64, 13), CYAN, NAVY, 8),
    ("rect", (194, 116, 30, 64, 13), CYAN, NAVY, 8),
    ("circle", (108, 148, 10), NAVY, None, 0),
    ("circle", (148, 148, 10), NAVY, None, 0),
    ("circle", (111, 144, 3.2), WHITE, None, 0),
    ("circle", (151, 144, 3.2), WHITE, None, 0),
    ("polygon", ((117, 166), (139, 166), (128, 184)), YELLOW, None, 0),
]


# ---- distance fields, in drawing units: negative inside, positive outside ----

def rect_distance(x, y, params):
    left, top, width, height, radius = params
    cx, cy = left + width / 2, top + height / 2
    qx = abs(x - cx) - width / 2 + radius
    qy = abs(y - cy) - height / 2 + radius
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def circle_distance(x, y, params):
    cx, cy, r = params
    return math.hypot(x - cx, y - cy) - r


def arc_points(params):
    cx, cy, r, start, end = params
    return [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))) for a in (start, end)]


def arc_distance(x, y, params):
    """Distance to the arc's line itself (it is only ever stroked)."""
    cx, cy, r, start, end = params
    angle = math.degrees(math.atan2(y - cy, x - cx)) % 360
    if start <= angle <= end:
        return abs(math.hypot(x - cx, y - cy) - r)
    return min(math.hypot(x - px, y - py) for px, py in arc_points(params))


def polygon_distance(x, y, points):
    best = float("inf")
    inside = False
    for i, (ax, ay) in enumerate(points):
        bx, by = points[i - 1]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        best = min(best, math.hypot(wx - ex * t, wy - ey * t))
        if (ay > y) != (by > y) and x < ax + (y - ay) * ex / ey:
            inside = not inside
    return -best if inside else best


DISTANCE = {"rect": rect_distance, "circle": circle_distance, "arc": arc_distance, "polygon": polygon_distance}


# ---- the PNGs ----

def render(size):
    """The icon at `size` pixels as rows of straight RGBA bytes."""
    scale = CANVAS / size
    pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    for kind, params, fill, stroke, width in SHAPES:
        distance = DISTANCE[kind]
        layers = []
        if fill:
            layers.append((rgb(fill), lambda d: d))
        if stroke:
            layers.append((rgb(stroke), lambda d, half=width / 2: abs(d) - half))
        for y in range(size):
            row = pixels[y]
            for x in range(size):
                d = distance((x + 0.5) * scale, (y + 0.5) * scale, params)
                for colour, edge in layers:
                    # A pixel is covered by how far inside the edge its centre lies, in pixels.
                    cover = min(1.0, max(0.0, 0.5 - edge(d) / scale))
                    if cover > 0:
                        row[x] = over(row[x], colour, cover)
    return [bytes(channel for pixel in row for channel in quantise(pixel)) for row in pixels]


def over(below, colour, alpha):
    r, g, b, a = below
    out = alpha + a * (1 - alpha)
    mix = [(c * alpha + p * a * (1 - alpha)) / out for c, p in zip(colour, (r, g, b))]
    return (mix[0], mix[1], mix[2], out)


def quantise(pixel):
    r, g, b, a = pixel
    return (round(r), round(g), round(b), round(a * 255))


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    size = len(rows)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# ---- the SVG ----

def number(value):
    return f"{value:g}"


def svg():
    lines = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{CANVAS}" height="{CANVAS}" '
             f'viewBox="0 0 {CANVAS} {CANVAS}">']
    for kind, params, fill, stroke, width in SHAPES:
        paint = f'fill="{fill or "none"}"'
        if stroke:
            paint += f' stroke="{stroke}" stroke-width="{number(width)}"'
        if kind == "rect":
            x, y, w, h, r = params
            lines.append(f'  <rect x="{number(x)}" y="{number(y)}" width="{number(w)}" height="{number(h)}" '
                         f'rx="{number(r)}" {paint}/>')
        elif kind == "circle":
            cx, cy, r = params
            lines.append(f'  <circle cx="{number(cx)}" cy="{number(cy)}" r="{number(r)}" {paint}/>')
        elif kind == "arc":
            (sx, sy), (ex, ey) = arc_points(params)
            r = params[2]
            lines.append(f'  <path d="M {sx:.2f} {sy:.2f} A {number(r)} {number(r)} 0 0 1 {ex:.2f} {ey:.2f}" '
                         f'stroke-linecap="round" {paint}/>')
        else:
            points = " ".join(f"{number(x)},{number(y)}" for x, y in params)
            lines.append(f'  <polygon points="{points}" {paint}/>')
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw-app-icon.py THEME_ROOT")
    root = os.path.join(sys.argv[1], "hicolor")
    write(os.path.join(root, "scalable", "apps", NAME + ".svg"), svg().encode())
    for size in SIZES:
        write(os.path.join(root, f"{size}x{size}", "apps", NAME + ".png"), png(render(size)))


if __name__ == "__main__":
    main()
