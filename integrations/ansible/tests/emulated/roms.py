# Test images and ROM checks for the emulated runs.
#   roms.py stamp SRC DST BIOS CARDIF [PATCH]  DST: SRC with the two regions' versions in
#       its header and in the last 8 bytes of each region ("QVER" and the version word,
#       which an emulated device reports after it was written), and PATCH written at the
#       middle of the card I/F region when given (another image with the same versions)
#   roms.py holds ROM ZFW   exit 0 when the ROM file (as qor-emu saves it, of a device whose
#       ROM begins at address 0) holds ZFW's body at its addresses
import struct
import sys

HEADER = 256
REGIONS = 52  # five (version, start, end) records


def word(text):
    major, minor = text.split('.')
    return (int(major) << 16) | (int(minor[0]) << 8) | int(minor[1])


def stamp(src, dst, bios, cardif, patch=None):
    data = bytearray(open(src, 'rb').read())
    first = struct.unpack_from('<I', data, 40)[0]  # imageStart: the body's first address
    for index, version in ((0, bios), (2, cardif)):
        offset = REGIONS + 12 * index
        _, start, end = struct.unpack_from('<III', data, offset)
        struct.pack_into('<I', data, offset, word(version))
        tail = HEADER + end - first - 7
        data[tail:tail + 8] = b'QVER' + struct.pack('<I', word(version))
        if patch and index == 2:
            middle = HEADER + (start + end) // 2 - first
            data[middle:middle + len(patch)] = patch.encode()
    struct.pack_into('<I', data, 12, word(cardif))  # the last region's version
    open(dst, 'wb').write(data)


def holds(rom, zfw):
    image = open(zfw, 'rb').read()
    start, end = struct.unpack_from('<II', image, 40)
    body = image[HEADER:]
    data = open(rom, 'rb').read()  # a device whose ROM begins at address 0
    return len(body) == end - start + 1 and data[start:end + 1] == body


if __name__ == '__main__':
    if sys.argv[1] == 'stamp':
        stamp(*sys.argv[2:])
    elif sys.argv[1] == 'holds':
        sys.exit(0 if holds(sys.argv[2], sys.argv[3]) else 1)
    else:
        sys.exit('usage: roms.py stamp SRC DST BIOS CARDIF [PATCH] | holds ROM ZFW')
