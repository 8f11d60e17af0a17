#!/usr/bin/python3
"""Draws what a 58 mm ESC/POS receipt printer (a head of 384 dots at 203 dpi)
prints from the bytes it received: the virtual printer's record (data.bin)
turned into a picture after the fact.

    escpos_render.py DATA.BIN RECEIPT.PNG

Understood: ESC @, ESC t (the code pages in CODE_PAGES), ESC E, ESC !, GS !,
ESC M, ESC -, ESC a, ESC 2, ESC 3, ESC J, ESC d, LF, CR, GS V, GS v 0 and
ESC *. Anything else, and any command cut short, is drawn where it came as a
red box holding its bytes in hex: a byte is never dropped unseen.
"""

import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH = 384
PAPER, INK, MARK, CUT = (255, 255, 255), (0, 0, 0), (200, 0, 0), (150, 150, 150)
ESC, GS, LF, CR = 0x1B, 0x1D, 0x0A, 0x0D

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"
# (cell width, cell height, point size of DejaVu Sans Mono filling the cell)
FONTS = {"A": (12, 24, 20), "B": (9, 17, 15)}
DEFAULT_LINE_SPACING = 30  # dots: 3.75 mm, the usual 58 mm printer's default

# ESC t n: the printer's character tables that Python has codecs for.
CODE_PAGES = {0: "cp437", 2: "cp850", 3: "cp860", 4: "cp863", 5: "cp865",
              16: "cp1252", 17: "cp866", 18: "cp852", 19: "cp858"}

# ESC * m: (bytes per column, dot width, dot height) on a 203 dpi head.
BIT_IMAGE_MODES = {0: (1, 2, 3), 1: (1, 1, 3), 32: (3, 2, 1), 33: (3, 1, 1)}

# Commands understood by length but not drawn: shown whole in their box so
# that their parameters are not mistaken for text.
OTHER_LENGTHS = {(ESC, ord(c)): n for c, n in
                 [(" ", 3), ("$", 4), ("%", 3), ("=", 3), ("?", 3), ("D", 2), ("G", 3),
                  ("R", 3), ("V", 3), ("\\", 4), ("c", 4), ("p", 5), ("r", 3), ("{", 3)]}
OTHER_LENGTHS.update({(GS, ord(c)): n for c, n in
                      [("B", 3), ("H", 3), ("L", 4), ("W", 4), ("f", 3), ("h", 3),
                       ("w", 3), ("a", 3), ("I", 3), ("r", 3)]})
OTHER_LENGTHS.update({(0x1C, ord(".")): 2, (0x1C, ord("&")): 2, (0x10, 0x04): 3})


class Truncated(Exception):
    pass


def barcode_length(data, i):
    """Length of GS k m ...: NUL-ended data for m < 32, counted after it."""
    if i + 3 > len(data):
        return None
    m = data[i + 2]
    if m < 32:
        end = data.find(b"\0", i + 3)
        return end + 1 - i if end >= 0 else None
    return 4 + data[i + 3] if i + 4 <= len(data) else None


class Printout:
    """The paper as it comes out: strips of 384 dots stacked top to bottom."""

    def __init__(self):
        self.strips = []
        self.unknown = []  # (offset, bytes) of everything drawn as a box

    def feed(self, dots, content=None):
        strip = Image.new("RGB", (WIDTH, max(dots, content.height if content else 0)), PAPER)
        if content:
            strip.paste(content, (0, 0))
        self.strips.append(strip)

    def cut(self, partial):
        strip = Image.new("RGB", (WIDTH, 12), PAPER)
        draw = ImageDraw.Draw(strip)
        for x in range(0, WIDTH, 12):
            draw.line([(x, 6), (x + 6, 6)], fill=CUT)
        label = "partial cut" if partial else "cut"
        x = WIDTH - int(_font(10).getlength(label)) - 8
        draw.rectangle([x - 4, 0, WIDTH - 1, 11], fill=PAPER)
        draw.text((x, 0), label, fill=CUT, font=_font(10))
        self.strips.append(strip)

    def image(self):
        out = Image.new("RGB", (WIDTH, sum(s.height for s in self.strips)), PAPER)
        y = 0
        for s in self.strips:
            out.paste(s, (0, y))
            y += s.height
        return out


_fonts = {}


def _font(size, bold=False):
    key = (size, bold)
    if key not in _fonts:
        name = "DejaVuSansMono-Bold.ttf" if bold else "DejaVuSansMono.ttf"
        _fonts[key] = ImageFont.truetype(FONT_DIR + name, size)
    return _fonts[key]


_glyphs = {}


def glyph(char, font, bold):
    """One character cell, printed in dots (no grey: a thermal head burns or
    does not)."""
    key = (char, font, bold)
    if key not in _glyphs:
        w, h, size = FONTS[font]
        cell = Image.new("L", (w, h), 0)
        draw = ImageDraw.Draw(cell)
        draw.text((0, 0), char, fill=255, font=_font(size))
        if bold:  # emphasised: each dot struck again one to the right
            draw.text((1, 0), char, fill=255, font=_font(size))
        _glyphs[key] = cell.point(lambda v: 255 if v >= 110 else 0).convert("1")
    return _glyphs[key]


def dots_image(bits):
    """An RGB picture of a "1" image whose set pixels are dots."""
    out = Image.new("RGB", bits.size, PAPER)
    out.paste(INK, mask=bits)
    return out


def unknown_box(raw):
    text = " ".join("%02X" % b for b in raw)
    font = _font(10)
    w = int(font.getlength(text)) + 6
    box = Image.new("RGB", (w, 16), PAPER)
    draw = ImageDraw.Draw(box)
    draw.rectangle([0, 0, w - 1, 15], outline=MARK)
    draw.text((3, 2), text, fill=MARK, font=font)
    return box


class Renderer:
    def __init__(self):
        self.paper = Printout()
        self.reset()
        self.line, self.line_width, self.line_align = [], 0, 0

    def reset(self):
        self.font, self.bold, self.underline = "A", False, 0
        self.width_mul = self.height_mul = 1
        self.align, self.spacing, self.code_page = 0, DEFAULT_LINE_SPACING, 0

    # -- the line being gathered, printed at LF and friends --------------

    def place(self, element):
        if self.line and self.line_width + element.width > WIDTH:
            self.print_line()
        if not self.line:
            self.line_align = self.align  # as on the printer: set at a line's start
        self.line.append(element)
        self.line_width += element.width

    def print_line(self, feed=None):
        spacing = self.spacing if feed is None else feed
        if not self.line:
            self.paper.feed(spacing)
            return
        height = max(e.height for e in self.line)
        content = Image.new("RGB", (WIDTH, height), PAPER)
        x = self.offset(self.line_width, self.line_align)
        for e in self.line:  # characters of all sizes share a baseline
            content.paste(e, (x, height - e.height))
            x += e.width
        self.paper.feed(spacing, content)
        self.line, self.line_width = [], 0

    def offset(self, width, align):
        return {0: 0, 1: (WIDTH - width) // 2, 2: WIDTH - width}[align] if width < WIDTH else 0

    def text(self, byte):
        try:
            char = bytes([byte]).decode(CODE_PAGES[self.code_page])
        except UnicodeDecodeError:  # a hole in the table, such as 0x81 in 1252
            return 0
        cell = glyph(char, self.font, self.bold)
        if self.width_mul > 1 or self.height_mul > 1:
            cell = cell.resize((cell.width * self.width_mul, cell.height * self.height_mul),
                               Image.NEAREST)
        element = dots_image(cell)
        if self.underline:
            ImageDraw.Draw(element).rectangle(
                [0, element.height - self.underline, element.width - 1, element.height - 1],
                fill=INK)
        self.place(element)
        return 1

    def unknown(self, offset, raw):
        self.paper.unknown.append((offset, bytes(raw)))
        for i in range(0, len(raw), 16):  # a box fits a line
            self.place(unknown_box(raw[i:i + 16]))

    # -- commands ------------------------------------------------------------

    def run(self, data):
        i, pending = 0, bytearray()  # pending: a run of bytes not understood
        while i < len(data):
            try:
                used = self.command(data, i)
            except Truncated:
                used = None
                pending += data[i:]
                i = len(data)
                break
            if used:
                if pending:
                    self.unknown(i - len(pending), pending)
                    pending = bytearray()
                i += used
            else:
                pending.append(data[i])
                i += 1
        if pending:
            self.unknown(len(data) - len(pending), pending)
        if self.line:  # text never ended by LF stays in the printer's buffer
            self.print_line()
        return self.paper

    def command(self, data, i):
        """Bytes used by the command at i, or 0 if it is not understood."""
        b = data[i]
        if b == LF:
            self.print_line()
            return 1
        if b == CR:  # ignored, as with the usual auto-line-feed setting off
            return 1
        if b == ESC:
            return self.esc(data, i)
        if b == GS:
            return self.gs(data, i)
        if 0x20 <= b != 0x7F:
            return self.text(b)
        return self.other(data, i)

    def params(self, data, i, n):
        if i + n > len(data):
            raise Truncated()
        return data[i:i + n]

    def esc(self, data, i):
        (c,) = self.params(data, i + 1, 1)
        c = chr(c)
        if c == "@":
            self.line, self.line_width = [], 0  # the printer clears its buffer
            self.reset()
            return 2
        if c == "*":
            return self.bit_image(data, i)
        if c in "tE!M-a3Jd":
            (n,) = self.params(data, i + 2, 1)
            if c == "t":
                if n not in CODE_PAGES:
                    return self.boxed(data, i, 3)
                self.code_page = n
            elif c == "E":
                self.bold = bool(n & 1)
            elif c == "!":
                self.font = "B" if n & 1 else "A"
                self.bold = bool(n & 8)
                self.height_mul = 2 if n & 16 else 1
                self.width_mul = 2 if n & 32 else 1
                self.underline = 1 if n & 128 else 0
            elif c == "M":
                if n not in (0, 1, 48, 49):
                    return self.boxed(data, i, 3)
                self.font = "AB"[n & 1]
            elif c == "-":
                if n not in (0, 1, 2, 48, 49, 50):
                    return self.boxed(data, i, 3)
                self.underline = n & 3
            elif c == "a":
                if n not in (0, 1, 2, 48, 49, 50):
                    return self.boxed(data, i, 3)
                self.align = n & 3
            elif c == "3":
                self.spacing = n
            elif c == "J":
                self.print_line(feed=n)
            elif c == "d":
                self.print_line(feed=n * self.spacing)
            return 3
        if c == "2":
            self.spacing = DEFAULT_LINE_SPACING
            return 2
        return self.other(data, i)

    def gs(self, data, i):
        (c,) = self.params(data, i + 1, 1)
        c = chr(c)
        if c == "!":
            (n,) = self.params(data, i + 2, 1)
            if n & 0x88:
                return self.boxed(data, i, 3)
            self.width_mul, self.height_mul = (n >> 4) + 1, (n & 7) + 1
            return 3
        if c == "V":
            (m,) = self.params(data, i + 2, 1)
            if m in (0, 1, 48, 49):
                used, feed = 3, 0
            elif m in (65, 66):
                used, feed = 4, self.params(data, i + 3, 1)[0]
            else:
                return 0
            if self.line:
                self.print_line()
            if feed:
                self.paper.feed(feed)
            self.paper.cut(partial=m in (1, 49, 66))
            return used
        if c == "v":
            return self.raster(data, i)
        return self.other(data, i)

    def boxed(self, data, i, n):
        """A command whose parameters are out of range: shown whole."""
        self.unknown(i, data[i:i + n])
        return n

    def other(self, data, i):
        """Bytes used by a command not drawn, shown whole as its box; 0 for a
        byte that starts none."""
        n = OTHER_LENGTHS.get(tuple(data[i:i + 2]))
        if n is None and data[i] == GS and data[i + 1:i + 2] == b"k":
            n = barcode_length(data, i)
        if n is None and data[i] in (ESC, GS, 0x1C) and data[i + 1:i + 2] == b"(":
            n = 5 + (data[i + 3] | data[i + 4] << 8) if i + 5 <= len(data) else None
            n = n if n is not None and i + n <= len(data) else None
        if n is None and data[i] in (ESC, GS, 0x1C, 0x10) and i + 2 <= len(data):
            n = 2  # its parameters, if any, are not known: they follow as they are
        if n is None or i + n > len(data):
            return 0
        return self.boxed(data, i, n)

    def raster(self, data, i):
        """GS v 0 m xL xH yL yH d...: rows of bits, most significant first."""
        head = self.params(data, i + 2, 6)
        if head[0] != ord("0") or head[1] not in (0, 1, 2, 3, 48, 49, 50, 51):
            return 0
        m = head[1] & 3
        width_bytes, rows = head[2] | head[3] << 8, head[4] | head[5] << 8
        body = self.params(data, i + 8, width_bytes * rows)
        if not width_bytes or not rows:
            return 8
        bits = Image.frombytes("1", (width_bytes * 8, rows), bytes(body))
        if m:
            bits = bits.resize((bits.width * (1 + (m & 1)), bits.height * (1 + (m >> 1))),
                               Image.NEAREST)
        if self.line:
            self.print_line()
        bits = bits.crop((0, 0, min(bits.width, WIDTH), bits.height))
        content = Image.new("RGB", (WIDTH, bits.height), PAPER)
        content.paste(dots_image(bits), (self.offset(bits.width, self.align), 0))
        self.paper.feed(0, content)
        return 8 + len(body)

    def bit_image(self, data, i):
        """ESC * m nL nH d...: columns of 8 or 24 dots, top dot first."""
        m, lo, hi = self.params(data, i + 2, 3)
        if m not in BIT_IMAGE_MODES:
            return 0
        per_column, dot_w, dot_h = BIT_IMAGE_MODES[m]
        columns = lo | hi << 8
        body = self.params(data, i + 5, columns * per_column)
        if not columns:
            return 5
        # Column bytes are the rows of the image turned on its side.
        sideways = Image.frombytes("1", (per_column * 8, columns), bytes(body))
        bits = sideways.transpose(Image.Transpose.TRANSPOSE)
        bits = bits.resize((columns * dot_w, per_column * 8 * dot_h), Image.NEAREST)
        self.place(dots_image(bits))
        return 5 + len(body)


def render(data):
    """The Printout of an ESC/POS byte stream."""
    return Renderer().run(bytes(data))


def printed_dots(image):
    """A "1" image, black where a dot was burnt, for comparing with a source;
    marks and cut lines are not dots."""
    return image.convert("L").point(lambda v: 0 if v == 0 else 255).convert("1")


def raster_command(image):
    """GS v 0 printing image (black pixels become dots) at normal size."""
    bits = image.convert("L").point(lambda v: 255 if v < 128 else 0).convert("1")
    width_bytes = (bits.width + 7) // 8
    if bits.width % 8:  # rows are whole bytes; the padding prints nothing
        padded = Image.new("1", (width_bytes * 8, bits.height), 0)
        padded.paste(bits, (0, 0))
        bits = padded
    return bytes([GS, ord("v"), ord("0"), 0, width_bytes & 0xFF, width_bytes >> 8,
                  bits.height & 0xFF, bits.height >> 8]) + bits.tobytes()


def receipt_picture(printout):
    """The printout as a loose receipt: a torn edge below the last line."""
    paper = printout.image()
    tear = 8
    out = Image.new("RGBA", (WIDTH, paper.height + tear + 16), (0, 0, 0, 0))
    out.paste(paper, (0, 8))
    ImageDraw.Draw(out).rectangle([0, 0, WIDTH - 1, 7], fill=PAPER)
    y = paper.height + 8
    teeth = [(x, y + (tear if (x // 8) % 2 else 0)) for x in range(0, WIDTH + 8, 8)]
    ImageDraw.Draw(out).polygon([(0, y)] + teeth + [(WIDTH, y)], fill=PAPER)
    return out


def main(argv):
    if len(argv) != 3:
        print("usage: escpos_render.py DATA.BIN RECEIPT.PNG", file=sys.stderr)
        return 64
    with open(argv[1], "rb") as f:
        printout = render(f.read())
    picture = receipt_picture(printout)
    picture.save(argv[2])
    print("%s: %dx%d, %d byte run(s) not understood" % (
        argv[2], picture.width, picture.height, len(printout.unknown)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
