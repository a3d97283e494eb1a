#!/usr/bin/python3
"""Writes examples/tessaline.bmp, the example picture for the 24-column display.

The picture is the ASCII art below, top row first: '#' is a dark pixel, which
the display lights; '.' is white. The file is a 1-bit Windows bitmap in the
classic layout that every reader understands: 14-byte file header, 40-byte
info header, a two-entry palette {white, black} and then the rows, bottom row
first, each padded to 4 bytes. Only the standard library is used.

Usage: /usr/bin/python3 examples/make_example_bitmap.py [OUTPUT]
"""

import pathlib
import struct
import sys

PICTURE = """
........................
...######......######...
..########....########..
.##########..##########.
.######################.
.######################.
..####################..
...##################...
....################....
.....##############.....
.......##########.......
.........######.........
..........####..........
...........##...........
........................
#.......#.......#.......
.#.....#.#.....#.#.....#
..#...#...#...#...#...#.
...#.#.....#.#.....#.#..
....#.......#.......#...
........................
.........######.........
.......##......##.......
......#..........#......
.....#....####....#.....
.....#...#....#...#.....
.....#...#....#...#.....
.....#....####....#.....
......#..........#......
.......##......##.......
.........######.........
........................
"""

WIDTH = 24
WHITE = bytes((0xFF, 0xFF, 0xFF, 0x00))
BLACK = bytes((0x00, 0x00, 0x00, 0x00))


def picture_rows():
    rows = [line for line in PICTURE.splitlines() if line]
    for number, row in enumerate(rows):
        if len(row) != WIDTH or set(row) - {"#", "."}:
            raise SystemExit(f"picture row {number} must be {WIDTH} characters of '#' and '.': {row!r}")
    return rows


def packed_row(row):
    """One stored row: bit 1 (black, palette entry 1) for '#', padded to 4 bytes."""
    stride = (WIDTH + 31) // 32 * 4
    data = bytearray(stride)
    for column, pixel in enumerate(row):
        if pixel == "#":
            data[column // 8] |= 0x80 >> (column % 8)
    return bytes(data)


def bitmap_bytes(rows):
    pixels = b"".join(packed_row(row) for row in reversed(rows))  # bottom row first
    pixel_offset = 14 + 40 + 2 * 4
    file_header = struct.pack("<2sIHHI", b"BM", pixel_offset + len(pixels), 0, 0, pixel_offset)
    info_header = struct.pack("<IiiHHIIiiII", 40, WIDTH, len(rows), 1, 1, 0, len(pixels), 2835, 2835, 2, 2)
    return file_header + info_header + WHITE + BLACK + pixels


def main():
    default = pathlib.Path(__file__).resolve().parent / "tessaline.bmp"
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    output.write_bytes(bitmap_bytes(picture_rows()))
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
