#!/usr/bin/python3
"""The receipt renderer on small ESC/POS fixtures."""

import os
import random
import sys
import unittest

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from escpos_render import (DEFAULT_LINE_SPACING, MARK, WIDTH, glyph, printed_dots,  # noqa: E402
                           raster_command, render)

ESC, GS = b"\x1b", b"\x1d"


def dots(data):
    return printed_dots(render(data).image())


def ink_box(data):
    """Bounding box of the dots printed, (left, top, right, bottom)."""
    return ImageChops.invert(dots(data).convert("L")).getbbox()


def same(a, b):
    return a.size == b.size and ImageChops.difference(a.convert("L"), b.convert("L")).getbbox() is None


def random_picture(w, h, seed):
    rnd = random.Random(seed)
    img = Image.new("1", (w, h), 1)
    img.putdata([rnd.choice((0, 1)) for _ in range(w * h)])
    return img


class Raster(unittest.TestCase):
    def test_gs_v0_prints_the_picture_dot_for_dot(self):
        for w, h in [(384, 40), (8, 1), (100, 7)]:  # 100: rows padded to bytes
            with self.subTest(size=(w, h)):
                source = random_picture(w, h, w * h)
                printed = dots(raster_command(source))
                self.assertEqual(printed.size, (WIDTH, h))
                self.assertTrue(same(printed.crop((0, 0, w, h)), source))
                self.assertIsNone(ImageChops.invert(printed.crop((w, 0, WIDTH, h)).convert("L")).getbbox())

    def test_scaling_modes_and_alignment(self):
        source = random_picture(16, 4, 1)
        plain = raster_command(source)
        for m, (sx, sy) in {0: (1, 1), 1: (2, 1), 2: (1, 2), 3: (2, 2), 51: (2, 2)}.items():
            with self.subTest(m=m):
                job = plain[:3] + bytes([m]) + plain[4:]
                printed = dots(job)
                want = source.resize((16 * sx, 4 * sy), Image.NEAREST)
                self.assertTrue(same(printed.crop((0, 0) + want.size), want))
        for align, left in [(b"\x01", (WIDTH - 16) // 2), (b"2", WIDTH - 16)]:
            with self.subTest(align=align):
                printed = dots(ESC + b"a" + align + plain)
                self.assertTrue(same(printed.crop((left, 0, left + 16, 4)), source))

    def test_esc_star_columns(self):
        # 24-dot double density: 3 bytes a column, top dot first.
        col = bytes([0x80, 0x00, 0x01])  # top and bottom dot
        printed = dots(ESC + b"*\x21\x02\x00" + col + bytes(3))
        self.assertEqual(printed.getpixel((0, 0)), 0)
        self.assertEqual(printed.getpixel((0, 23)), 0)
        self.assertEqual(printed.getpixel((0, 12)), 255)
        self.assertEqual(printed.getpixel((1, 0)), 255)
        # 8-dot single density: one byte a column, each dot 2 wide and 3 tall.
        self.assertEqual(ink_box(ESC + b"*\x00\x01\x00\x80"), (0, 0, 2, 3))
        self.assertEqual(ink_box(ESC + b"*\x01\x01\x00\x01"), (0, 21, 1, 24))


class Text(unittest.TestCase):
    def test_code_pages(self):
        cases = [("CP437 by default", b"\x82", "é"),
                 ("CP437 box drawing", b"\xc9", "╔"),
                 ("ESC t 16: Windows-1252", ESC + b"t\x10\xe9", "é"),
                 ("ESC t 17: CP866", ESC + b"t\x11\x8f", "П"),
                 ("ESC @ goes back to CP437", ESC + b"t\x10" + ESC + b"@\x82", "é")]
        for name, job, char in cases:
            with self.subTest(name):
                cell = glyph(char, "A", False)
                printed = dots(job + b"\n")
                self.assertTrue(same(printed.crop((0, 0) + cell.size), ImageChops.invert(cell.convert("L"))))

    def test_bold_and_sizes(self):
        plain = ink_box(b"H\n")
        self.assertNotEqual(dots(b"H\n").tobytes(), dots(ESC + b"E\x01H\n").tobytes())
        for name, job, (sx, sy) in [("GS ! 0x11", GS + b"!\x11", (2, 2)),
                                    ("GS ! 0x20", GS + b"!\x20", (3, 1)),
                                    ("ESC ! double height", ESC + b"!\x10", (1, 2)),
                                    ("ESC ! double width", ESC + b"!\x20", (2, 1))]:
            with self.subTest(name):
                box = ink_box(job + b"H\n")
                self.assertEqual(box[2] - box[0], (plain[2] - plain[0]) * sx)
                self.assertEqual(box[3] - box[1], (plain[3] - plain[1]) * sy)
        self.assertEqual(ink_box(GS + b"!\x11" + ESC + b"@H\n"), plain)

    def test_alignment_and_wrapping(self):
        left, _, right, _ = ink_box(b"MM\n")
        self.assertEqual(ink_box(ESC + b"a\x01MM\n")[0], (WIDTH - 24) // 2 + left)
        self.assertEqual(ink_box(ESC + b"a\x02MM\n")[2], WIDTH - 24 + right)
        # 32 cells of font A fill a line; the 33rd starts the next one.
        self.assertEqual(render(b"M" * 32 + b"\n").image().height, DEFAULT_LINE_SPACING)
        self.assertEqual(render(b"M" * 33 + b"\n").image().height, 2 * DEFAULT_LINE_SPACING)


class Paper(unittest.TestCase):
    def test_feeds(self):
        for name, job, height in [("LF", b"\n", DEFAULT_LINE_SPACING),
                                  ("ESC d 3", ESC + b"d\x03", 3 * DEFAULT_LINE_SPACING),
                                  ("ESC J 50", ESC + b"J\x32", 50),
                                  ("ESC 3 24, LF", ESC + b"3\x18\n", 24),
                                  ("ESC 3 0 then ESC 2, LF", ESC + b"3\x00" + ESC + b"2\n",
                                   DEFAULT_LINE_SPACING),
                                  ("text without LF is printed", b"x", DEFAULT_LINE_SPACING)]:
            with self.subTest(name):
                self.assertEqual(render(job).image().height, height)

    def test_cut_is_drawn_after_its_feed(self):
        plain = render(GS + b"V\x00").image()
        fed = render(GS + b"V\x42\x28").image()
        self.assertEqual(fed.height, plain.height + 40)
        self.assertNotEqual(plain.getextrema(), ((255, 255), (255, 255), (255, 255)))


class NotUnderstood(unittest.TestCase):
    def test_shown_as_boxes_never_dropped(self):
        cases = [("unknown ESC command", b"a" + ESC + b"z" + b"b", [(1, ESC + b"z")]),
                 ("control bytes", b"\x00\x07a", [(0, b"\x00\x07")]),
                 ("DEL", b"\x7f", [(0, b"\x7f")]),
                 ("known length, not drawn: GS L", GS + b"L\x10\x00a", [(0, GS + b"L\x10\x00")]),
                 ("QR code GS ( k", GS + b"(k\x03\x001A\x32", [(0, GS + b"(k\x03\x001A\x32")]),
                 ("unsupported code page", ESC + b"t\x63", [(0, ESC + b"t\x63")]),
                 ("GS ! out of range", GS + b"!\x80", [(0, GS + b"!\x80")]),
                 ("hole in code page 1252", ESC + b"t\x10\x81", [(3, b"\x81")]),
                 ("barcode GS k, both forms", GS + b"k\x04AB\x00" + GS + b"kE\x02AB",
                  [(0, GS + b"k\x04AB\x00"), (6, GS + b"kE\x02AB")]),
                 ("truncated raster", GS + b"v0\x00\x02\x00\x02\x00\xff",
                  [(0, GS + b"v0\x00\x02\x00\x02\x00\xff")]),
                 ("lone ESC at the end", b"a" + ESC, [(1, ESC)])]
        for name, job, unknown in cases:
            with self.subTest(name):
                printout = render(job)
                self.assertEqual(printout.unknown, unknown)
                colours = {c for _, c in printout.image().getcolors(1 << 16)}
                self.assertIn(MARK, colours)

    def test_random_bytes_never_stop_the_renderer(self):
        for seed in range(10):
            with self.subTest(seed=seed):
                rnd = random.Random(seed)
                # Dense in command prefixes, so that every command path meets junk.
                job = bytes(rnd.choice((0x1B, 0x1D, 0x0A, rnd.randrange(256))) for _ in range(1500))
                self.assertEqual(render(job).image().width, WIDTH)

    def test_long_runs_are_wrapped_not_cut_off(self):
        printout = render(bytes(range(1, 10)) * 40)  # 360 control bytes, no LF
        image = printout.image()
        self.assertEqual(image.width, WIDTH)
        self.assertEqual(sum(len(raw) for _, raw in printout.unknown), 360)


if __name__ == "__main__":
    unittest.main()
