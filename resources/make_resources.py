#!/usr/bin/env python3
"""Draws the launcher's packaged images and synthesises its sounds.

The generated files are committed; run this again only to change them:
    python3 resources/make_resources.py
Standard library only, so that it runs on a bare build machine.
"""
import math
import random
import struct
import wave
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
SUPERSAMPLE = 4


# ---- a tiny anti-aliased rasteriser -------------------------------------------------------------

def inside_polygon(x, y, points):
    hit = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def near_segment(x, y, a, b, half_width):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py <= half_width * half_width


def render(size, layers):
    """layers: list of (rgb, test(x, y)) in unit coordinates, later layers on top.
    Returns rows of RGBA tuples, straight (not premultiplied) alpha."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    colour = None
                    for rgb, test in layers:
                        if test(x, y):
                            colour = rgb
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1.0
            coverage = acc[3] / (n * n)
            if coverage == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(coverage * 255),))
        rows.append(row)
    return rows


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def stroke(points, half_width):
    segments = list(zip(points, points[1:]))
    return lambda x, y: any(near_segment(x, y, a, b, half_width) for a, b in segments)


def polygon(points):
    return lambda x, y: inside_polygon(x, y, points)


# ---- file writers -------------------------------------------------------------------------------

def png_bytes(rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8 bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico_bytes(images):
    """images: list of rows (square). Each entry is a 32 bit DIB with its AND mask."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for rows in images:
        size = len(rows)
        pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
        mask_stride = ((size + 31) // 32) * 4
        mask = bytearray()
        for row in reversed(rows):
            bits = bytearray(mask_stride)
            for x, pixel in enumerate(row):
                if pixel[3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        dib = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
        blob = dib + pixels + bytes(mask)
        dim = 0 if size >= 256 else size
        entries.append(struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def write_wav(path, samples, rate=22050):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767)))) for s in samples))


# ---- the images ---------------------------------------------------------------------------------

WHITE = (255, 255, 255)
RING = (40, 40, 40)


def badge(fill, symbol_layers):
    # A dark ring keeps the badge legible on light and dark tool icons alike.
    return [(RING, disc(0.5, 0.5, 0.48)), (fill, disc(0.5, 0.5, 0.42))] + symbol_layers


def star(cx, cy, outer, inner, spikes=5):
    points = []
    for i in range(spikes * 2):
        r = outer if i % 2 == 0 else inner
        angle = -math.pi / 2 + i * math.pi / spikes
        points.append((cx + r * math.cos(angle), cy + r * math.sin(angle)))
    return points


BADGES = {
    # new: a white star on blue
    "new": badge((30, 110, 230), [(WHITE, polygon(star(0.5, 0.53, 0.33, 0.14)))]),
    # update: a white downward arrow on orange
    "update": badge((240, 140, 0), [
        (WHITE, polygon([(0.41, 0.20), (0.59, 0.20), (0.59, 0.50), (0.76, 0.50), (0.5, 0.80),
                         (0.24, 0.50), (0.41, 0.50)])),
    ]),
    # ok: a white tick on green
    "ok": badge((20, 160, 60), [(WHITE, stroke([(0.27, 0.52), (0.43, 0.68), (0.73, 0.34)], 0.075))]),
}


def launcher_icon():
    # A dark tile with three rows of coloured tool squares and an update arrow: the launcher.
    tile = polygon([(0.06, 0.06), (0.94, 0.06), (0.94, 0.94), (0.06, 0.94)])
    layers = [((45, 55, 70), tile)]
    colours = [(30, 110, 230), (240, 140, 0), (20, 160, 60)]
    for i, colour in enumerate(colours):
        y = 0.16 + i * 0.25
        layers.append((colour, polygon([(0.16, y), (0.36, y), (0.36, y + 0.18), (0.16, y + 0.18)])))
        layers.append(((200, 205, 215), polygon([(0.44, y + 0.05), (0.84, y + 0.05), (0.84, y + 0.13),
                                                 (0.44, y + 0.13)])))
    return layers


def main():
    (HERE / "gui_icons").mkdir(exist_ok=True)
    for name, layers in BADGES.items():
        (HERE / "gui_icons" / f"{name}.png").write_bytes(png_bytes(render(100, layers)))

    (HERE / "desktop_icons").mkdir(exist_ok=True)
    icon = launcher_icon()
    (HERE / "desktop_icons" / "autorun.ico").write_bytes(ico_bytes([render(s, icon) for s in (16, 32, 48, 128)]))

    (HERE / "sound").mkdir(exist_ok=True)
    rate = 22050
    noise = random.Random(7)

    def shutter(pitch):
        # Two short clicks of filtered noise: the closing and opening of a shutter.
        out, last = [], 0.0
        for i in range(int(rate * 0.18)):
            t = i / rate
            envelope = math.exp(-t * 60) + 0.8 * math.exp(-max(0.0, t - 0.09) * 60) * (t >= 0.09)
            last = 0.6 * last + 0.4 * noise.uniform(-1, 1)
            out.append(0.7 * envelope * (last + 0.3 * math.sin(2 * math.pi * pitch * t)))
        return out

    def horn(low, high):
        # Two tones with a few harmonics and soft edges.
        out = []
        for freq, length in ((low, 0.35), (high, 0.35)):
            n = int(rate * length)
            for i in range(n):
                t = i / rate
                edge = min(1.0, i / (rate * 0.02), (n - i) / (rate * 0.02))
                wave_ = sum(math.sin(2 * math.pi * freq * k * t) / k for k in (1, 2, 3))
                out.append(0.35 * edge * wave_)
        return out

    write_wav(HERE / "sound" / "shutter2.wav", shutter(1800), rate)
    write_wav(HERE / "sound" / "shutter2_D10.wav", shutter(1400), rate)
    write_wav(HERE / "sound" / "horn.wav", horn(440, 554), rate)
    write_wav(HERE / "sound" / "horn_D10.wav", horn(392, 494), rate)


if __name__ == "__main__":
    main()
