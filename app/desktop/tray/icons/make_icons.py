#!/usr/bin/env python3
"""Draws the six tray icons (three states, for a dark and a light taskbar) and
writes each as an ICO container holding 16, 20, 24, 32, 48, 64 and 128 pixel PNG images of
32 bits per pixel. Run from this folder; the .ico files are committed."""
import math
import struct
import zlib

SIZES = (16, 20, 24, 32, 48, 64, 128)
SAMPLES = 4  # supersampling per axis

# Glyph colours (RGB) for each taskbar; the state's accent is shared.
OUTLINE = {"dark": (232, 232, 236), "light": (52, 52, 58)}
ACCENT = {"connected": (52, 199, 89), "connecting": (255, 176, 32)}


def shield(x, y):
    """Inside the shield outline, x and y in [-1, 1] with y pointing down."""
    top, mid, bottom, half = -0.86, 0.05, 0.92, 0.78
    if y < top or y > bottom:
        return False
    if y <= mid:
        return abs(x) <= half
    t = (y - mid) / (bottom - mid)
    return abs(x) <= half * (1 - t ** 1.7)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def colour_at(theme, state, x, y, size):
    """The colour (RGBA) of one sample, or None when transparent."""
    stroke = 2.6 / size * 2  # about 1.3 pixels
    inside = shield(x, y)
    inner = shield(x / (1 - stroke * 1.2), (y + 0.03) / (1 - stroke * 1.2))
    if state == "disconnected":
        if inside and not inner:
            return OUTLINE[theme] + (255,)
        if math.hypot(x, y + 0.05) <= 0.2:
            return OUTLINE[theme] + (255,)
        return None
    if not inside:
        return None
    accent = ACCENT[state]
    mark = OUTLINE["dark"] if theme == "dark" else (255, 255, 255)
    if state == "connected":
        d = min(seg_dist(x, y, -0.38, 0.0, -0.1, 0.3), seg_dist(x, y, -0.1, 0.3, 0.4, -0.3))
        if d <= 0.13:
            return mark + (255,)
    else:
        for cx in (-0.36, 0.0, 0.36):
            if math.hypot(x - cx, y + 0.02) <= 0.12:
                return mark + (255,)
    return accent + (255,)


def render(theme, state, size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    c = colour_at(theme, state, x, y, size)
                    if c:
                        a = c[3] / 255.0
                        acc[0] += c[0] * a
                        acc[1] += c[1] * a
                        acc[2] += c[2] * a
                        acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    for theme in ("dark", "light"):
        for state in ("connected", "connecting", "disconnected"):
            images = [(s, png(render(theme, state, s), s)) for s in SIZES]
            with open(f"{theme}-{state}.ico", "wb") as f:
                f.write(ico(images))


if __name__ == "__main__":
    main()
