"""The one TGA writer of the Python scripts (end-to-end tests, fuzz seeds):
files put together field by field, and whole 32-bit frames."""
import struct


def header(kind, width, height, depth, descriptor, cmap=(0, 0, 0, 0), id_length=0):
    """The 18 header bytes. descriptor: bits 0-3 the alpha bits, bit 4 rows
    right to left, bit 5 rows top to bottom (0x28: top down, 8 alpha bits)."""
    cmap_type, first, length, entry = cmap
    return struct.pack("<BBBHHBHHHHBB", id_length, cmap_type, kind, first, length, entry,
                       0, 0, width, height, depth, descriptor)


def footer(extension_offset):
    """A version 2 footer whose extension area starts at extension_offset."""
    return struct.pack("<II", extension_offset, 0) + b"TRUEVISION-XFILE.\0"


def bgra(pixel):
    r, g, b, a = pixel
    return bytes([b, g, r, a])


def tga(width, height, pixel=(10, 20, 30, 255)):
    """A raw 32-bit top-down TGA of one colour (R, G, B, A)."""
    return header(2, width, height, 32, 0x28) + bgra(pixel) * (width * height)


def tga_pixels(width, height, pixels, attributes=None):
    """A raw 32-bit top-down TGA of the given (R, G, B, A) rows; with
    attributes, a version 2 footer whose extension area carries that
    attributes type (3 straight alpha, 4 premultiplied)."""
    data = header(2, width, height, 32, 0x28) + b"".join(bgra(p) for p in pixels)
    if attributes is not None:
        extension = bytearray(495)
        extension[0:2] = struct.pack("<H", 495)
        extension[494] = attributes
        offset = len(data)
        data += bytes(extension) + footer(offset)
    return data


def rle_frame(width, height, pixel):
    """A 32-bit top-down run-length TGA of one colour, in runs of 128, padded
    with 26 bytes so that the footer check finds the file long enough."""
    data = bytearray(header(10, width, height, 32, 0x28))
    left = width * height
    while left:
        n = min(left, 128)
        data += bytes([0x80 | (n - 1)]) + bgra(pixel)
        left -= n
    return bytes(data) + bytes(26)
