#!/usr/bin/env python3
"""template_images.py - draws the built-in images of the templates (the 1x1
GIF, the checkered GIF, the arrows, the two logos and the minimal Flash movie)
and prints them as the C++ byte arrays that src/template.cpp holds.

    python3 scripts/template_images.py > /tmp/images.inc

The pictures are drawn here from simple shapes and a 5x7 letter font; the
GIF encoder is a plain LZW encoder. Run it again after changing a drawing and
paste the arrays over the old ones.
"""
import struct
import sys

# ---------------------------------------------------------------- GIF writer


def lzw_encode(pixels, min_code_size):
    """The LZW code stream of <pixels> (colour indexes), packed LSB first."""
    clear = 1 << min_code_size
    eoi = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0

    def put(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def reset():
        return {(i,): i for i in range(clear)}, eoi + 1, min_code_size + 1

    table, next_code, size = reset()
    put(clear, size)
    prefix = ()
    for p in pixels:
        candidate = prefix + (p,)
        if candidate in table:
            prefix = candidate
            continue
        put(table[prefix], size)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            # The decoder adds its entries one code later, so it widens its
            # codes when the entry just added here is the first that needs it.
            if next_code - 1 == (1 << size) and size < 12:
                size += 1
        else:
            put(clear, size)
            table, next_code, size = reset()
        prefix = (p,)
    if prefix:
        put(table[prefix], size)
    put(eoi, size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(width, height, palette, pixels, transparent=None):
    """A GIF89a of one image; <palette> is a list of (r, g, b)."""
    assert len(pixels) == width * height
    bits = 1
    while (1 << bits) < len(palette):
        bits += 1
    palette = list(palette) + [(0, 0, 0)] * ((1 << bits) - len(palette))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    for r, g, b in palette:
        data += bytes((r, g, b))
    if transparent is not None:
        data += bytes((0x21, 0xF9, 4, 0x01, 0, 0, transparent, 0))
    data += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code_size = max(2, bits)
    data.append(min_code_size)
    stream = lzw_encode(pixels, min_code_size)
    for i in range(0, len(stream), 255):
        chunk = stream[i:i + 255]
        data.append(len(chunk))
        data += chunk
    data += b"\x00\x3b"
    return bytes(data)


# ---------------------------------------------------------------- drawings

FONT = {  # 5x7 capitals, rows top to bottom
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
}

TEAL = (0x1F, 0x6F, 0x8B)
WHITE = (0xFF, 0xFF, 0xFF)
INK = (0x2C, 0x3E, 0x50)
AMBER = (0xF0, 0xA2, 0x02)


class Canvas:
    def __init__(self, width, height, fill=0):
        self.width, self.height = width, height
        self.px = [fill] * (width * height)

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.px[y * self.width + x] = colour

    def rounded_square(self, x0, y0, size, radius, colour):
        for y in range(size):
            for x in range(size):
                dx = max(radius - x, 0, x - (size - 1 - radius))
                dy = max(radius - y, 0, y - (size - 1 - radius))
                if dx * dx + dy * dy <= radius * radius:
                    self.set(x0 + x, y0 + y, colour)

    def letter(self, ch, x0, y0, scale, colour):
        for row, line in enumerate(FONT[ch]):
            for col, cell in enumerate(line):
                if cell == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            self.set(x0 + col * scale + dx, y0 + row * scale + dy, colour)

    def mark(self, x0, y0, size):
        """The product mark: a teal rounded square, a white P, an amber dot."""
        self.rounded_square(x0, y0, size, size // 5, 1)
        scale = max(1, size // 10)
        lx = x0 + (size - 5 * scale) // 2
        ly = y0 + (size - 7 * scale) // 2
        self.letter("P", lx, ly, scale, 2)
        dot = max(2, scale)
        for dy in range(dot):
            for dx in range(dot):
                self.set(lx + 5 * scale + dx, ly + 7 * scale - dot + dy, 4)


def tinygif():
    return gif(1, 1, [(0, 0, 0), WHITE], [0], transparent=0)


def checkeredgif():
    light, dark = (0xE0, 0xE0, 0xE0), (0xA8, 0xA8, 0xA8)
    px = [((x // 4) + (y // 4)) % 2 for y in range(8) for x in range(8)]
    return gif(8, 8, [light, dark], px)


def arrow(up):
    c = Canvas(9, 9)
    for row in range(5):                      # the head, widening downwards
        y = 1 + row if up else 7 - row
        for x in range(4 - row, 5 + row):
            c.set(x, y, 1)
    for y in (range(6, 9) if up else range(0, 3)):  # the shaft
        for x in range(3, 6):
            c.set(x, y, 1)
    return gif(9, 9, [(0, 0, 0), INK], c.px, transparent=0)


def logo():
    c = Canvas(40, 40)
    c.mark(0, 0, 40)
    return gif(40, 40, [(0, 0, 0), TEAL, WHITE, INK, AMBER], c.px, transparent=0)


def logo1():
    word = "PELMORA"
    scale = 4
    width = 48 + 8 + len(word) * 6 * scale
    c = Canvas(width, 48)
    c.mark(0, 0, 48)
    x = 56
    for ch in word:
        c.letter(ch, x, 10, scale, 3)
        x += 6 * scale
    return gif(width, 48, [(0, 0, 0), TEAL, WHITE, INK, AMBER], c.px, transparent=0)


def tinyswf():
    """An uncompressed Flash movie of 1x1 pixel (20x20 twips) with a white
    background and one empty frame."""
    nbits = 6                                   # 20 needs 6 signed bits
    rect_bits = "{:05b}".format(nbits)
    for v in (0, 20, 0, 20):
        rect_bits += format(v & ((1 << nbits) - 1), "0{}b".format(nbits))
    rect_bits += "0" * (-len(rect_bits) % 8)
    rect = bytes(int(rect_bits[i:i + 8], 2) for i in range(0, len(rect_bits), 8))
    body = rect + struct.pack("<HH", 12 << 8, 1)          # 12 frames/s, 1 frame
    body += struct.pack("<H", (9 << 6) | 3) + bytes(WHITE)  # SetBackgroundColor
    body += struct.pack("<H", 1 << 6)                     # ShowFrame
    body += struct.pack("<H", 0)                          # End
    return b"FWS" + bytes((6,)) + struct.pack("<I", 8 + len(body)) + body


IMAGES = [
    ("tinygif", tinygif),
    ("logo1", logo1),
    ("logo", logo),
    ("checkeredgif", checkeredgif),
    ("tinyswf", tinyswf),
    ("uparrow", lambda: arrow(True)),
    ("downarrow", lambda: arrow(False)),
]


def main():
    for name, draw in IMAGES:
        data = draw()
        print("/* %s: %d bytes */" % (name, len(data)))
        print("static const unsigned char TEMPLATE_%s[] = {" % name.upper())
        for i in range(0, len(data), 12):
            print("    " + " ".join("0x%02x," % b for b in data[i:i + 12]))
        print("};")
    return 0


if __name__ == "__main__":
    sys.exit(main())
