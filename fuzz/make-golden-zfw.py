#!/usr/bin/env python3
"""Writes the hand-made ROM image files (.zfw) of fuzz/golden, byte by byte from the file
format, without the program's code: valid files of each model, and files that each break
one rule. The files are checked in; run this only to change them:

    python3 fuzz/make-golden-zfw.py fuzz/golden

Header (256 bytes, little-endian): magic "0RVN", header version, region mask, last region
version, vendor (8), product (16), imageStart, imageEnd, imageBase, five regions of
(version, start, end), 140 reserved bytes, end mark. The body holds the ROM bytes
imageStart..imageEnd.
"""
import os
import struct
import sys

ABSENT = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
MASK_BITS = (0x0001, 0x0002, 0x0004, 0x0008, 0x8000)


def header(product, start, end, base, regions, magic=b"0RVN", version=0x00010000,
           end_mark=0xFFFFFFFF, reserved=bytes(140), mask=None, vendor=b"NAVIR   "):
    entries = [regions.get(i, ABSENT) for i in range(5)]
    present = [i for i in range(5) if entries[i][0] != 0xFFFFFFFF]
    if mask is None:
        mask = sum(MASK_BITS[i] for i in present)
    last = entries[present[-1]][0] if present else 0
    data = magic + struct.pack("<III", version, mask, last) + vendor + product
    data += struct.pack("<III", start, end, base)
    for entry in entries:
        data += struct.pack("<III", *entry)
    data += reserved + struct.pack("<I", end_mark)
    assert len(data) == 256
    return data


def body(start, end):
    # Each byte tells its address apart from its neighbours and from an erased ROM.
    return bytes(((a * 7) ^ (a >> 8)) & 0xFF or 0x5A for a in range(start, end + 1))


QOR720 = b"QOR-720KX       "
QOR508 = b"QOR-508         "
V100 = 0x00010000
REGIONS = {0: (V100, 0x00000, 0x0FFFF), 2: (V100, 0x10000, 0x7FFFF)}


def files():
    # Valid files. Their bodies are small pieces of the ROM, so that a fuzzer can afford them.
    yield "valid-qor720kx.zfw", header(QOR720, 0x0000, 0x07FF, 0, REGIONS) + body(0x0000, 0x07FF)
    yield "valid-qor508.zfw", header(QOR508, 0x10000, 0x107FF, 0, REGIONS) + body(0x10000, 0x107FF)
    yield "valid-two-bytes.zfw", header(QOR720, 0x100, 0x101, 0, REGIONS) + body(0x100, 0x101)
    # The last image index: imageEnd - imageBase = 0x7FFFF.
    yield "valid-last-index.zfw", header(QOR720, 0x7FC00, 0x7FFFF, 0, REGIONS) + body(0x7FC00, 0x7FFFF)
    # A base above 0 and one that is no multiple of anything, base = start.
    yield "valid-high-base.zfw", header(QOR508, 0x80400, 0x80BFF, 0x80000,
                                        {2: (V100, 0x80000, 0xFFFFF)}) + body(0x80400, 0x80BFF)
    yield "valid-base-is-start.zfw", header(QOR720, 0x12345, 0x12744, 0x12345, REGIONS) + body(0x12345, 0x12744)
    # Fields the reader never tests, all odd; bytes after the body are ignored.
    yield "valid-odd-fields.zfw", header(QOR720, 0x0000, 0x03FF, 0, {4: (0x00020305, 0, 0x3FF)},
                                         version=0x12345678, end_mark=0, reserved=b"\x01" * 140,
                                         mask=0xFFFF0010) + body(0x0000, 0x03FF)
    yield "valid-trailing-bytes.zfw", header(QOR720, 0x0000, 0x01FF, 0, REGIONS) + body(0x0000, 0x01FF) + b"extra bytes"

    # Too short.
    good = header(QOR720, 0x0000, 0x07FF, 0, REGIONS)
    yield "empty.zfw", b""
    yield "truncated-header.zfw", good[:255]
    yield "header-only.zfw", good
    yield "truncated-body.zfw", good + body(0x0000, 0x07FF)[:-1]

    # Each header test broken, the others passing.
    yield "bad-magic.zfw", header(QOR720, 0x0000, 0x07FF, 0, REGIONS, magic=b"NVR0") + body(0, 0x7FF)
    yield "bad-start-equals-end.zfw", header(QOR720, 0x0100, 0x0100, 0, REGIONS) + body(0x100, 0x100)
    yield "bad-start-after-end.zfw", header(QOR720, 0x0800, 0x07FF, 0, REGIONS) + body(0, 0x7FF)
    yield "bad-base-above-start.zfw", header(QOR720, 0x0100, 0x07FF, 0x0101, REGIONS) + body(0x100, 0x7FF)
    yield "bad-end-past-image.zfw", header(QOR720, 0x7FC00, 0x80000, 0, REGIONS) + body(0x7FC00, 0x80000)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
    for name, data in files():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
