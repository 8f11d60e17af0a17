#!/usr/bin/python3
"""The label renderer on small TSPL fixtures."""

import os
import random
import sys
import unittest

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tspl_render import bitmap_command, labels_picture, render  # noqa: E402

HEAD_58x40 = b"SIZE 58 mm,40 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\n"
PRINT = b"PRINT 1,1\r\n"


def random_picture(w, h, seed):
    rnd = random.Random(seed)
    img = Image.new("1", (w, h), 1)
    img.putdata([rnd.choice((0, 1)) for _ in range(w * h)])
    return img


def same(a, b):
    return a.size == b.size and ImageChops.difference(a.convert("L"), b.convert("L")).getbbox() is None


def blank(image):
    return image.convert("L").getextrema() == (255, 255)


class Bitmap(unittest.TestCase):
    def test_round_trip_dot_for_dot(self):
        for head, (w, h), size in [(HEAD_58x40, (464, 320), (464, 320)),
                                   (HEAD_58x40, (100, 7), (464, 320)),  # rows padded to bytes
                                   (b"SIZE 4,6\r\nGAP 0.12,0\r\nCLS\r\n", (812, 1218), (812, 1218))]:
            with self.subTest(size=(w, h)):
                source = random_picture(w, h, w * h)
                labels = render(head + bitmap_command(source) + PRINT)
                self.assertEqual(labels.unknown, [])
                self.assertEqual(len(labels.printed), 1)
                label = labels.printed[0]
                self.assertEqual(label.size, size)
                self.assertTrue(same(label.crop((0, 0, w, h)), source))
                if w < size[0]:  # the padding and the rest of the label stay white
                    self.assertTrue(blank(label.crop((w, 0, size[0], size[1]))))

    def test_zero_bits_print(self):
        # One row of two bytes: 0x00 prints eight dots, 0xFF none, 0x0F four.
        for name, data, row in [("0x00 0xFF", b"\x00\xff", [0] * 8 + [255] * 8),
                                ("0xFF 0x0F", b"\xff\x0f", [255] * 8 + [0] * 4 + [255] * 4),
                                ("0x0D 0x0A inside the data", b"\x0d\x0a",
                                 [0, 0, 0, 0, 255, 255, 0, 255, 0, 0, 0, 0, 255, 0, 255, 0])]:
            with self.subTest(name):
                labels = render(HEAD_58x40 + b"BITMAP 0,0,2,1,0," + data + b"\r\n" + PRINT)
                self.assertEqual(labels.unknown, [])
                label = labels.printed[0]
                self.assertEqual([label.getpixel((x, 0)) for x in range(16)], row)

    def test_position_and_modes(self):
        square = b"BITMAP 8,4,1,8,0," + b"\x00" * 8 + b"\r\n"  # 8x8 black at (8, 4)
        stripe = b"BITMAP 8,4,1,8,%d," + b"\x0f" * 8 + b"\r\n"  # left half black
        cases = [("overwrite clears the right half", 0, (12, 4), 255),
                 ("or keeps the square", 1, (12, 4), 0),
                 ("xor clears where both are black", 2, (8, 4), 255),
                 ("xor keeps black where only one is", 2, (12, 4), 0)]
        for name, mode, point, value in cases:
            with self.subTest(name):
                labels = render(HEAD_58x40 + square + stripe % mode + PRINT)
                self.assertEqual(labels.unknown, [])
                self.assertEqual(labels.printed[0].getpixel(point), value)
                self.assertEqual(labels.printed[0].getpixel((7, 4)), 255)

    def test_lone_lf_line_ends(self):
        labels = render(b"SIZE 10 mm,5 mm\nCLS\nBITMAP 0,0,1,1,0,\x7f\nPRINT 1\n")
        self.assertEqual(labels.unknown, [])
        self.assertEqual(labels.printed[0].getpixel((0, 0)), 0)
        self.assertEqual(labels.printed[0].getpixel((1, 0)), 255)


class Media(unittest.TestCase):
    def test_size_and_gap_units(self):
        for line, size in [(b"SIZE 58 mm,40 mm", (464, 320)),
                           (b"SIZE 58mm, 40mm", (464, 320)),
                           (b"SIZE 101.6 mm,152.4 mm", (813, 1219)),
                           (b"SIZE 4,6", (812, 1218)),
                           (b"SIZE 40 mm,30 mm", (320, 240))]:
            with self.subTest(line):
                labels = render(line + b"\r\nCLS\r\n" + PRINT)
                self.assertEqual(labels.unknown, [])
                self.assertEqual(labels.printed[0].size, size)
        for line, gap in [(b"GAP 2 mm,0 mm", 16), (b"GAP 0.12,0", 24), (b"GAP 0,0", 0)]:
            with self.subTest(line):
                self.assertEqual(render(line + b"\r\n").gap, gap)

    def test_print_counts_and_cls(self):
        dot = b"BITMAP 0,0,1,1,0,\x7f\r\n"
        for name, job, dots in [("PRINT 1,1", HEAD_58x40 + dot + PRINT, [True]),
                                ("PRINT 2: two labels", HEAD_58x40 + dot + b"PRINT 2\r\n", [True, True]),
                                ("PRINT 2,3: six", HEAD_58x40 + dot + b"PRINT 2,3\r\n", [True] * 6),
                                ("the buffer stays until CLS", HEAD_58x40 + dot + PRINT + PRINT, [True, True]),
                                ("CLS clears it", HEAD_58x40 + dot + PRINT + b"CLS\r\n" + PRINT, [True, False])]:
            with self.subTest(name):
                labels = render(job)
                self.assertEqual(labels.unknown, [])
                self.assertEqual([label.getpixel((0, 0)) == 0 for label in labels.printed], dots)

    def test_picture_stacks_labels_on_the_liner(self):
        labels = render(HEAD_58x40 + b"PRINT 3\r\n")
        picture = labels_picture(labels)
        self.assertEqual(picture.size, (464, 3 * 320 + 4 * 16))
        self.assertEqual(picture.getpixel((0, 0))[0], 200)
        self.assertEqual(picture.getpixel((0, 16))[0], 255)


class NotUnderstood(unittest.TestCase):
    def test_kept_with_offsets(self):
        cases = [("unknown command", HEAD_58x40 + b"TEXT 10,10,\"3\",0,1,1,\"A\"\r\n" + PRINT,
                  [(len(HEAD_58x40), b"TEXT 10,10,\"3\",0,1,1,\"A\"")]),
                 ("bitmap cut short", HEAD_58x40 + b"BITMAP 0,0,2,2,0,\x00\x00",
                  [(len(HEAD_58x40), b"BITMAP 0,0,2,2,0,\x00\x00")]),
                 ("bitmap header malformed", HEAD_58x40 + b"BITMAP 0,0,x,2,0,\r\n" + PRINT,
                  [(len(HEAD_58x40), b"BITMAP 0,0,x,2,0,")]),
                 ("bitmap mode out of range", HEAD_58x40 + b"BITMAP 0,0,1,1,7,\x00\r\n",
                  [(len(HEAD_58x40), b"BITMAP 0,0,1,1,7,\x00")]),
                 ("nothing before SIZE prints", b"CLS\r\nPRINT 1,1\r\n",
                  [(0, b"CLS"), (5, b"PRINT 1,1")]),
                 ("PRINT 0", HEAD_58x40 + b"PRINT 0\r\n", [(len(HEAD_58x40), b"PRINT 0")])]
        for name, job, unknown in cases:
            with self.subTest(name):
                self.assertEqual(render(job).unknown, unknown)

    def test_random_bytes_never_stop_the_renderer(self):
        for seed in range(10):
            with self.subTest(seed=seed):
                rnd = random.Random(seed)
                words = [b"SIZE 10 mm,5 mm", b"GAP 2 mm,0 mm", b"CLS", b"BITMAP 0,0,1,2,0,", b"PRINT 1", b"\r\n"]
                job = b"".join(rnd.choice(words + [bytes([rnd.randrange(256)])]) for _ in range(400))
                labels_picture(render(job))


if __name__ == "__main__":
    unittest.main()
