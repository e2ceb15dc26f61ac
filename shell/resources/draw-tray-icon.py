#!/usr/bin/env python3
"""Draws the tray icon's glyph, a head with headphones on a 44 x 44 grid, twice from the same
shapes: as the black-on-transparent RGBA PNG packed into the program (the pixmap it tints for
the panel), and as the symbolic SVG of the icon theme in the bundle (the tray host tints it).

    draw-tray-icon.py tray-icon.png icons/hicolor/scalable/apps/kestrova-tray-symbolic.svg
"""
import math
import struct
import sys
import zlib

SIZE = 44
CENTRE = SIZE / 2
HEAD_RADIUS = 10.5
# The headband: the ring between these radii, above the line BAND_LOW below the centre.
BAND_INNER = 15.5
BAND_OUTER = 19.0
BAND_LOW = 2
# The ear cups: this far from the centre sideways, from the centre's height down to CUP_LOW.
CUP_INNER = 14
CUP_OUTER = 20.5
CUP_LOW = 13


def coverage(x, y):
    """How much of the pixel (x, y) the glyph covers, 0 to 1, by 4 x 4 supersampling."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4 - CENTRE
            py = y + (sy + 0.5) / 4 - CENTRE
            r = math.hypot(px, py)
            head = r <= HEAD_RADIUS
            band = BAND_INNER <= r <= BAND_OUTER and py <= BAND_LOW
            cup = CUP_INNER <= abs(px) <= CUP_OUTER and 0 <= py <= CUP_LOW
            if head or band or cup:
                hits += 1
    return hits / 16


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = b""
    for y in range(SIZE):
        rows += b"\x00" + b"".join(bytes((0, 0, 0, round(255 * coverage(x, y)))) for x in range(SIZE))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def svg():
    def n(value):
        return f"{value:.3f}".rstrip("0").rstrip(".")

    low = CENTRE + BAND_LOW
    outer = math.sqrt(BAND_OUTER ** 2 - BAND_LOW ** 2)
    inner = math.sqrt(BAND_INNER ** 2 - BAND_LOW ** 2)
    # Over the top from the left end of the outer arc to its right end, back along the inner arc.
    band = (f"M {n(CENTRE - outer)} {n(low)} A {n(BAND_OUTER)} {n(BAND_OUTER)} 0 1 1 {n(CENTRE + outer)} {n(low)} "
            f"L {n(CENTRE + inner)} {n(low)} A {n(BAND_INNER)} {n(BAND_INNER)} 0 1 0 {n(CENTRE - inner)} {n(low)} Z")
    cup_width = n(CUP_OUTER - CUP_INNER)
    # The glyph takes the text colour of the panel that shows it: GTK-based hosts recolour
    # symbolic icons outright, KDE's replaces the colour-scheme style below.
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">\n'
            f'  <style id="current-color-scheme" type="text/css">.ColorScheme-Text {{ color: #2e3436; }}</style>\n'
            f'  <g class="ColorScheme-Text" fill="currentColor">\n'
            f'    <circle cx="{n(CENTRE)}" cy="{n(CENTRE)}" r="{n(HEAD_RADIUS)}"/>\n'
            f'    <path d="{band}"/>\n'
            f'    <rect x="{n(CENTRE - CUP_OUTER)}" y="{n(CENTRE)}" width="{cup_width}" height="{n(CUP_LOW)}"/>\n'
            f'    <rect x="{n(CENTRE + CUP_INNER)}" y="{n(CENTRE)}" width="{cup_width}" height="{n(CUP_LOW)}"/>\n'
            f'  </g>\n'
            f'</svg>\n')


with open(sys.argv[1], "wb") as out:
    out.write(png())
with open(sys.argv[2], "w") as out:
    out.write(svg())
