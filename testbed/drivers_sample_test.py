#!/usr/bin/python3
"""The drivers' ESC/POS bands and TSPL label, written by tests/drivers_sample,
read back by the bed's decoders dot for dot.

    drivers_sample_test.py PATH/TO/drivers_sample
"""

import os
import subprocess
import sys
import tempfile
import unittest

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import escpos_render  # noqa: E402
import tspl_render  # noqa: E402

SAMPLE = None
WIDTH, HEIGHT = 203, 61


def sample_page():
    """The page tests/drivers_sample draws, black where a dot is."""
    img = Image.new("L", (WIDTH, HEIGHT), 255)
    for y in range(HEIGHT):
        if y == 30 or y >= 56:
            continue
        for x in range(WIDTH):
            if (x * x + 3 * y) % 7 < 3:
                img.putpixel((x, y), 0)
    return img


def same(a, b):
    return a.size == b.size and ImageChops.difference(a.convert("L"), b.convert("L")).getbbox() is None


def blank(image):
    return image.convert("L").getextrema() == (255, 255)


class Encoded(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            escpos, tspl = os.path.join(tmp, "page.escpos"), os.path.join(tmp, "page.tspl")
            subprocess.run([SAMPLE, escpos, tspl], check=True)
            with open(escpos, "rb") as f:
                cls.escpos = f.read()
            with open(tspl, "rb") as f:
                cls.tspl = f.read()

    def test_escpos_bands(self):
        printout = escpos_render.render(self.escpos)
        self.assertEqual(printout.unknown, [])
        dots = escpos_render.printed_dots(printout.image())
        self.assertTrue(same(dots.crop((0, 0, WIDTH, HEIGHT)), sample_page()))
        self.assertTrue(blank(dots.crop((WIDTH, 0, escpos_render.WIDTH, HEIGHT))))
        self.assertEqual(self.escpos[:2], b"\x1b@")
        self.assertEqual(self.escpos[-4:], b"\x1dVB\x00")

    def test_tspl_label(self):
        labels = tspl_render.render(self.tspl)
        self.assertEqual(labels.unknown, [])
        self.assertEqual(len(labels.printed), 1)
        label = labels.printed[0]
        self.assertEqual(label.size, (464, 320))
        self.assertTrue(same(label.crop((0, 0, WIDTH, HEIGHT)), sample_page()))
        self.assertTrue(blank(label.crop((WIDTH, 0, 464, 320))))
        self.assertTrue(blank(label.crop((0, HEIGHT, 464, 320))))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(64)
    SAMPLE = sys.argv.pop(1)
    unittest.main()
