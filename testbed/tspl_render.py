#!/usr/bin/python3
"""Draws the labels a TSPL label printer (203 dpi: 8 dots a millimetre, 203
an inch) prints from the bytes it received: the virtual printer's record
(data.bin) turned into pictures after the fact.

    tspl_render.py DATA.BIN LABELS.PNG

Understood, as TSC's TSPL/TSPL2 manual gives them: SIZE and GAP (bare
numbers in inches, or numbers followed by "mm"), CLS, BITMAP x,y,width
bytes,height,mode,binary rows (a 0 bit prints; modes 0 OVERWRITE, 1 OR,
2 XOR) and PRINT m[,n] (m labels, each n times). Commands end at CR LF (a
lone LF is taken too). Anything else, a command cut short or before any
SIZE, is kept in Labels.unknown with its offset and listed by main: a byte
is never dropped unseen.
"""

import sys

from PIL import Image, ImageChops, ImageDraw

DOTS_PER_MM, DOTS_PER_INCH = 8, 203
PAPER, BACKING = 255, 200  # grey levels: the label, the liner seen in a gap


class Labels:
    def __init__(self):
        self.printed = []  # "L" images, one a label printed, 0 where a dot burnt
        self.unknown = []  # (offset, bytes) of every command not understood
        self.size = None   # (width, height) in dots, from SIZE
        self.gap = 0       # dots, from GAP
        self.buffer = None


def length_dots(text):
    """ "58 mm" or "58mm" -> 464; "4" (inches) -> 812."""
    text = text.strip()
    if text.lower().endswith("mm"):
        return round(float(text[:-2]) * DOTS_PER_MM)
    return round(float(text) * DOTS_PER_INCH)


def numbers(text, count):
    parts = [p.strip() for p in text.split(",")]
    if len(parts) != count:
        raise ValueError(text)
    return [int(p) for p in parts]


def draw_bitmap(buffer, x, y, bits, mode):
    """bits: a "1" image, 0 where a dot prints (as in the data)."""
    ink = ImageChops.invert(bits.convert("L"))  # 255 where a dot prints
    if mode == 0:
        buffer.paste(bits.convert("L"), (x, y))
    elif mode == 1:
        buffer.paste(0, (x, y, x + bits.width, y + bits.height), mask=ink)
    else:
        area = buffer.crop((x, y, x + bits.width, y + bits.height))
        buffer.paste(ImageChops.invert(area), (x, y), mask=ink)


def command_end(data, i):
    """Index of the LF ending the line at i, or len(data)."""
    end = data.find(b"\n", i)
    return len(data) if end < 0 else end


def render(data):
    """The Labels printed from a TSPL byte stream."""
    data = bytes(data)
    out = Labels()
    i = 0
    while i < len(data):
        if data[i] in b"\r\n":
            i += 1
            continue
        if data.startswith(b"BITMAP", i):
            i = bitmap(data, i, out)
            continue
        end = command_end(data, i)
        line = data[i:end].rstrip(b"\r")
        if not line_command(line.decode("latin-1"), out):
            out.unknown.append((i, line))
        i = end + 1
    return out


def line_command(line, out):
    """Whether the line was understood, its effect applied."""
    word, _, rest = line.strip().partition(" ")
    try:
        if word == "SIZE":
            width, height = (length_dots(p) for p in rest.split(","))
            out.size = (width, height)
            out.buffer = None
        elif word == "GAP":
            gap, _offset = (length_dots(p) for p in rest.split(","))
            out.gap = gap
        elif word == "CLS":
            if out.size is None:
                return False
            out.buffer = Image.new("L", out.size, PAPER)
        elif word == "PRINT":
            parts = numbers(rest, 2) if "," in rest else numbers(rest, 1) + [1]
            if out.size is None or min(parts) < 1:
                return False
            label = out.buffer or Image.new("L", out.size, PAPER)
            out.printed.extend(label.copy() for _ in range(parts[0] * parts[1]))
        else:
            return False
    except ValueError:
        return False
    return True


def bitmap(data, i, out):
    """BITMAP x,y,width,height,mode,data: the index after it. Cut short or
    malformed, the rest of its line is kept as not understood."""
    head_end = i
    commas = 0
    while head_end < len(data) and commas < 5 and data[head_end] != 0x0A:
        commas += data[head_end] == ord(",")
        head_end += 1
    try:
        if commas < 5:
            raise ValueError("short header")
        x, y, width, height, mode = numbers(data[i + 6:head_end - 1].decode("latin-1"), 5)
        if min(x, y, width, height) < 0 or mode not in (0, 1, 2) or out.size is None:
            raise ValueError("out of range")
    except (ValueError, UnicodeDecodeError):
        end = command_end(data, i)
        out.unknown.append((i, data[i:end].rstrip(b"\r")))
        return end + 1
    body_end = head_end + width * height
    if body_end > len(data):
        out.unknown.append((i, data[i:]))
        return len(data)
    if width and height:
        bits = Image.frombytes("1", (width * 8, height), data[head_end:body_end])
        if out.buffer is None:
            out.buffer = Image.new("L", out.size, PAPER)
        draw_bitmap(out.buffer, x, y, bits, mode)
    if data.startswith(b"\r\n", body_end):
        return body_end + 2
    return body_end + 1 if data.startswith(b"\n", body_end) else body_end


def bitmap_command(image, x=0, y=0, mode=0):
    """BITMAP printing image (black pixels become dots), rows padded white."""
    dots = image.convert("L").point(lambda v: 0 if v < 128 else 255).convert("1")
    width_bytes = (dots.width + 7) // 8
    padded = Image.new("1", (width_bytes * 8, dots.height), 1)
    padded.paste(dots, (0, 0))
    head = "BITMAP %d,%d,%d,%d,%d," % (x, y, width_bytes, dots.height, mode)
    return head.encode() + padded.tobytes() + b"\r\n"


def labels_picture(labels):
    """The labels one under the other on their liner, a gap between them."""
    if not labels.printed:
        return Image.new("RGB", (1, 1), (BACKING,) * 3)
    width = max(label.width for label in labels.printed)
    gap = max(labels.gap, 8)
    height = sum(label.height for label in labels.printed) + gap * (len(labels.printed) + 1)
    out = Image.new("L", (width, height), BACKING)
    y = gap
    for label in labels.printed:
        out.paste(label, (0, y))
        y += label.height + gap
    return out.convert("RGB")


def main(argv):
    if len(argv) != 3:
        print("usage: tspl_render.py DATA.BIN LABELS.PNG", file=sys.stderr)
        return 64
    with open(argv[1], "rb") as f:
        labels = render(f.read())
    picture = labels_picture(labels)
    picture.save(argv[2])
    print("%s: %d label(s), %d command(s) not understood" % (
        argv[2], len(labels.printed), len(labels.unknown)))
    for offset, raw in labels.unknown:
        print("  at %d: %r" % (offset, raw[:60]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
