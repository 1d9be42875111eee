#!/usr/bin/env python3
"""Reads the text in a part of a screenshot, as a person reads the screen.

Usage: read_screen.py <png> <x> <y> <width> <height>
Prints what tesseract reads there, its lines joined by spaces. The part is
made grey and three times larger first: at the screen's own size the
window's small type is read badly. Takes the PNGs the X11 driver writes
(8-bit RGB or RGBA, not interlaced).
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: only 8-bit RGB or RGBA PNGs, not interlaced")
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    return width, height, step, rows


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    width, height, step, rows = read_png(sys.argv[1])
    x, y, w, h = (int(v) for v in sys.argv[2:6])
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    scale = 3
    out = bytearray()
    for row in rows[y:y + h]:
        grey = bytearray()
        for i in range(x, x + w):
            r, g, b = row[i * step:i * step + 3]
            grey += bytes([(r * 299 + g * 587 + b * 114) // 1000]) * scale
        out += bytes(grey) * scale
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "part.pgm")
        with open(image, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (w * scale, h * scale) + bytes(out))
        text = subprocess.run(["tesseract", image, "-"], capture_output=True, text=True, check=True).stdout
    print(" ".join(text.split()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
