#!/usr/bin/python3
"""Draws the printers' icons (printer-icons, the web page's picture): a
receipt printer with its slip and a roll of labels, at the three sizes
PAPPL serves (48, 128 and 512 px), as receipt-N.png and label-N.png beside
this script. Run again after a change and commit the PNGs:
    python3 printer_app/icons/draw.py"""

import os

from PIL import Image, ImageDraw

SIZES = (48, 128, 512)
BIG = 1024  # drawn at twice the largest size, then scaled down smoothly
INK = (38, 50, 56, 255)
BODY = (84, 110, 122, 255)
SLOT = (28, 36, 40, 255)
PAPER = (255, 255, 255, 255)
EDGE = (176, 190, 197, 255)
LABEL = (255, 236, 179, 255)


def s(v):
    return round(v * BIG / 512)


def receipt():
    img = Image.new("RGBA", (BIG, BIG), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    # The slip, torn at its top, coming out of the printer's slot.
    top, left, right = s(40), s(150), s(362)
    teeth = 8
    edge = [(left, s(300))]
    for i in range(teeth + 1):
        x = left + (right - left) * i // teeth
        edge.append((x, top + (s(18) if i % 2 else 0)))
    edge.append((right, s(300)))
    d.polygon(edge, fill=PAPER, outline=EDGE, width=s(6))
    for i, width in enumerate((150, 110, 170, 90, 130)):
        y = s(100 + i * 36)
        d.rounded_rectangle([s(182), y, s(182 + width), y + s(14)], s(7), fill=INK)
    # The printer.
    d.rounded_rectangle([s(40), s(250), s(472), s(470)], s(48), fill=BODY)
    d.rounded_rectangle([s(120), s(268), s(392), s(296)], s(14), fill=SLOT)
    d.ellipse([s(392), s(392), s(432), s(432)], fill=(129, 199, 132, 255))
    return img


def label():
    img = Image.new("RGBA", (BIG, BIG), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    # The roll, seen from its side, and its backing running off to the right.
    d.rounded_rectangle([s(170), s(300), s(500), s(420)], s(10), fill=PAPER, outline=EDGE, width=s(6))
    d.ellipse([s(20), s(160), s(280), s(420)], fill=PAPER, outline=EDGE, width=s(6))
    d.ellipse([s(100), s(240), s(200), s(340)], fill=BODY)
    # Two labels on the backing: a barcode on the first.
    d.rounded_rectangle([s(300), s(316), s(400), s(404)], s(10), fill=LABEL)
    d.rounded_rectangle([s(416), s(316), s(500), s(404)], s(10), fill=LABEL)
    x = s(312)
    for i, w in enumerate((4, 2, 6, 2, 4, 8, 2, 4, 2, 6)):
        if i % 2 == 0:
            d.rectangle([x, s(332), x + s(w) - 1, s(388)], fill=INK)
        x += s(w) + s(2)
    # A label already off the roll, tilted above it.
    tag = Image.new("RGBA", (s(220), s(150)), (0, 0, 0, 0))
    t = ImageDraw.Draw(tag)
    t.rounded_rectangle([0, 0, s(219), s(149)], s(18), fill=LABEL, outline=INK, width=s(6))
    for i, width in enumerate((150, 100, 130)):
        y = s(28 + i * 36)
        t.rounded_rectangle([s(30), y, s(30 + width), y + s(14)], s(7), fill=INK)
    tag = tag.rotate(12, expand=True, resample=Image.BICUBIC)
    img.alpha_composite(tag, (s(250), s(60)))
    return img


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for kind, draw in (("receipt", receipt), ("label", label)):
        big = draw()
        for size in SIZES:
            big.resize((size, size), Image.LANCZOS).save(os.path.join(here, "%s-%d.png" % (kind, size)),
                                                         optimize=True)


if __name__ == "__main__":
    main()
