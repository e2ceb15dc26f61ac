#!/usr/bin/env python3
"""Draws the tray icon: a 44 x 44 black glyph (a head with headphones) on transparent, RGBA."""
import math
import struct
import sys
import zlib

SIZE = 44


def coverage(x, y):
    """How much of the pixel (x, y) the glyph covers, 0 to 1, by 4 x 4 supersampling."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4 - SIZE / 2
            py = y + (sy + 0.5) / 4 - SIZE / 2
            r = math.hypot(px, py)
            head = r <= 10.5
            band = 15.5 <= r <= 19.0 and py <= 2
            cup = (abs(px) >= 14 and abs(px) <= 20.5 and 0 <= py <= 13)
            if head or band or cup:
                hits += 1
    return hits / 16


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


rows = b""
for y in range(SIZE):
    rows += b"\x00" + b"".join(bytes((0, 0, 0, round(255 * coverage(x, y)))) for x in range(SIZE))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
with open(sys.argv[1], "wb") as out:
    out.write(png)
