#!/usr/bin/python3
"""Draws Lumora's icon: lumora.svg and the PNG sizes of the hicolor theme, from one description.

The icon is a lens inside the corner marks of a capture frame, on a rounded square. Run it again after a
change of the shapes below; the files it writes are kept in the repository (nothing renders at build time).
Needs python3-pil.
"""
import os
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# On a 256-unit canvas.
BACKGROUND = "#1d4f7c"
MARKS = "#ffffff"
RING = "#ffffff"
LENS = "#5cc8f2"
PUPIL = "#0e2a44"
GLINT = "#ffffff"
CORNER_RADIUS = 48
MARK = dict(inset=40, length=52, width=16)
RING_R, LENS_R, PUPIL_R = 70, 54, 24
GLINT_C, GLINT_R = (108, 108), 10


def corner_paths():
    """Each corner mark as two rectangles (x, y, w, h) on the 256 canvas."""
    i, l, w = MARK["inset"], MARK["length"], MARK["width"]
    far = 256 - i
    rects = []
    for cx, cy, dx, dy in ((i, i, 1, 1), (far, i, -1, 1), (i, far, 1, -1), (far, far, -1, -1)):
        x0 = cx if dx > 0 else cx - l
        y0 = cy if dy > 0 else cy - w
        rects.append((x0, y0, l, w))  # along x
        x1 = cx if dx > 0 else cx - w
        y1 = cy if dy > 0 else cy - l
        rects.append((x1, y1, w, l))  # along y
    return rects


def write_svg(path):
    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">',
        f'  <rect x="0" y="0" width="256" height="256" rx="{CORNER_RADIUS}" ry="{CORNER_RADIUS}" fill="{BACKGROUND}"/>',
    ]
    for x, y, w, h in corner_paths():
        parts.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{MARKS}"/>')
    parts += [
        f'  <circle cx="128" cy="128" r="{RING_R}" fill="{RING}"/>',
        f'  <circle cx="128" cy="128" r="{LENS_R}" fill="{LENS}"/>',
        f'  <circle cx="128" cy="128" r="{PUPIL_R}" fill="{PUPIL}"/>',
        f'  <circle cx="{GLINT_C[0]}" cy="{GLINT_C[1]}" r="{GLINT_R}" fill="{GLINT}"/>',
        "</svg>",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")


def render(size):
    scale = 8  # drawn larger, then reduced: smooth edges
    s = size * scale / 256.0
    big = Image.new("RGBA", (size * scale, size * scale), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    d.rounded_rectangle([0, 0, 256 * s - 1, 256 * s - 1], radius=CORNER_RADIUS * s, fill=BACKGROUND)
    for x, y, w, h in corner_paths():
        d.rectangle([x * s, y * s, (x + w) * s - 1, (y + h) * s - 1], fill=MARKS)

    def circle(cx, cy, r, colour):
        d.ellipse([(cx - r) * s, (cy - r) * s, (cx + r) * s - 1, (cy + r) * s - 1], fill=colour)

    circle(128, 128, RING_R, RING)
    circle(128, 128, LENS_R, LENS)
    circle(128, 128, PUPIL_R, PUPIL)
    circle(GLINT_C[0], GLINT_C[1], GLINT_R, GLINT)
    return big.resize((size, size), Image.LANCZOS)


def main():
    write_svg(os.path.join(HERE, "lumora.svg"))
    for size in SIZES:
        render(size).save(os.path.join(HERE, f"lumora-{size}.png"), optimize=True)


if __name__ == "__main__":
    main()
