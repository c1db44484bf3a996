#!/usr/bin/env python3
"""Draws the package's resources and writes them, byte for byte, into a folder.

    package/resources/draw.py package/resources

The files are committed; the build embeds them in the package, and a test draws them again
into a scratch folder to check that what is committed is what this script makes.
"""
import struct
import sys
from pathlib import Path

DESCRIPTION = "Skylark Multicast: TMulticastSocket, UDP datagrams with an IPv4 multicast group"
# The description stays as it was: the package's own text, which hosts show and forms never hold.
VERSION = (1, 0, 0, 0)
LANGUAGE, CODE_PAGE = 2052, 936
SIZE = 32

# What the pictures are made of; each picture maps these to colour-table indexes.
GROUND, CASE, SCREEN, GLARE, STAND, CABLE, PLUG = range(7)
# Drawn in the table's white, which the colour cube below holds already.
FIGURE = "figure"

# A "6" of 4 by 7 pixels, top row first, for the IPv6 class's glyph.
SIX = [".##.",
       "#...",
       "#...",
       "###.",
       "#..#",
       "#..#",
       ".##."]


def computers():
    """Two computers joined by a cable, as rows of the parts above, top row first."""
    rows = [[GROUND] * SIZE for _ in range(SIZE)]

    def fill(x0, y0, x1, y1, part):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                rows[y][x] = part

    for left in (1, 19):
        fill(left, 4, left + 11, 14, CASE)           # monitor
        fill(left + 2, 6, left + 9, 12, SCREEN)
        fill(left + 3, 7, left + 4, 8, GLARE)
        fill(left + 4, 15, left + 7, 16, STAND)
        fill(left, 17, left + 11, 19, CASE)           # box under the monitor
        fill(left + 8, 18, left + 9, 18, PLUG)
    fill(9, 20, 10, 25, CABLE)                        # down from the left box,
    fill(9, 25, 28, 26, CABLE)                        # across,
    fill(27, 20, 28, 25, CABLE)                       # and up into the right one
    return rows


def computers6():
    """The same two computers with a "6" between their monitors: the IPv6 class."""
    rows = computers()
    for dy, line in enumerate(SIX):
        for dx, pixel in enumerate(line):
            if pixel == "#":
                rows[6 + dy][14 + dx] = FIGURE
    return rows


def info_header(height, bits, image_size, colours):
    return struct.pack("<IiiHHIIiiII", 40, SIZE, height, 1, bits, 0, image_size, 0, 0, colours, 0)


def colour_table(colours):
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in colours)


def glyph(picture=computers, cable=(255, 200, 0)):
    """A palette glyph: a device-independent bitmap as a BITMAP resource holds it (no file
    header): 40-byte header, 256 colours, 32 rows of 32 one-byte pixels, bottom row first."""
    colours = [(0, 0, 0)] * 256
    parts = {GROUND: (0, 0, 0), CASE: (192, 192, 192), SCREEN: (0, 64, 160), GLARE: (160, 224, 255),
             STAND: (96, 96, 96), CABLE: cable, PLUG: (0, 200, 0)}
    for index, rgb in parts.items():
        colours[index] = rgb
    # The rest: a 6x6x6 colour cube, then greys, so that the table is a usable one.
    cube = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    greys = [(v, v, v) for v in range(8, 256, 8)][:256 - len(parts) - len(cube)]
    rest = cube + greys
    colours[len(parts):len(parts) + len(rest)] = rest
    white = colours.index((255, 255, 255))
    pixels = b"".join(bytes(white if p == FIGURE else p for p in row) for row in reversed(picture()))
    data = info_header(SIZE, 8, len(pixels), 256) + colour_table(colours) + pixels
    assert len(data) == 2088, len(data)
    return data


# The 16 colours of the standard palette, in their usual order.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
TEAL, SILVER, NAVY, AQUA, GREY, YELLOW, LIME = 6, 7, 4, 14, 8, 11, 10


def glyph6():
    """The IPv6 class's glyph: the "6" between the monitors, and a cyan cable."""
    return glyph(computers6, (0, 224, 224))


def icon():
    """The package icon: an icon file with one 32x32 image of 16 colours, on teal."""
    parts = {GROUND: TEAL, CASE: SILVER, SCREEN: NAVY, GLARE: AQUA, STAND: GREY, CABLE: YELLOW,
             PLUG: LIME}
    xor = b""
    for row in reversed(computers()):
        indexes = [parts[p] for p in row]
        xor += bytes((indexes[x] << 4) | indexes[x + 1] for x in range(0, SIZE, 2))
    mask = bytes(SIZE * SIZE // 8)  # every pixel opaque
    image = info_header(2 * SIZE, 4, len(xor) + len(mask), 16) + colour_table(VGA) + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def description():
    return (DESCRIPTION + "\0").encode("utf-16-le")


def package_options():
    lines = ["Options=-std=c++20 -fPIC -Wall -Wextra -Wpedantic",
             "UnitAliases=",
             "Description=" + DESCRIPTION]
    return ("\n".join(lines) + "\n").encode("cp936")


def version():
    texts = [("CompanyName", ""), ("FileDescription", ""), ("FileVersion", "1.0.0.0"),
             ("InternalName", ""), ("LegalCopyright", ""), ("LegalTrademarks", ""),
             ("OriginalFilename", ""), ("ProductName", ""), ("ProductVersion", "1.0.0.0"),
             ("Comments", "")]
    data = b"SKVI" + struct.pack("<4H4HHH", *VERSION, *VERSION, LANGUAGE, CODE_PAGE)
    for key, value in texts:
        data += key.encode("cp936") + b"\0" + value.encode("cp936") + b"\0"
    return data


FILES = {"TMULTICASTSOCKET.dib": glyph, "TMULTICASTSOCKET6.dib": glyph6, "MAINICON.ico": icon, "DESCRIPTION.utf16": description,
         "PACKAGEOPTIONS.txt": package_options, "VERSION.bin": version}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw.py FOLDER")
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in FILES.items():
        (folder / name).write_bytes(make())


if __name__ == "__main__":
    main()
