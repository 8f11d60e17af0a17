"""The demo receipt's logo: a quill over an ink line, drawn in dots."""

from PIL import Image, ImageDraw

SIZE = (160, 72)


def logo():
    img = Image.new("1", SIZE, 1)
    draw = ImageDraw.Draw(img)
    # The feather: a long leaf leaning to the right, its shaft down the middle.
    draw.polygon([(40, 62), (70, 30), (112, 6), (150, 2), (128, 26), (96, 46), (52, 60)], fill=0)
    draw.line([(36, 66), (140, 8)], fill=1, width=2)
    draw.line([(30, 70), (40, 62)], fill=0, width=3)
    for x in range(70, 140, 12):  # the barbs
        draw.line([(x, 40 - (x - 70) // 2), (x + 10, 22 - (x - 70) // 2)], fill=1, width=1)
    draw.line([(4, 70), (156, 70)], fill=0, width=2)
    draw.ellipse([16, 62, 26, 70], fill=0)
    return img
