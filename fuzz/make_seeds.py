#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUT/TARGET/.

Usage: make_seeds.py OUT [SHARED_DIR]

The TGA seeds are small frames in every accepted variant (made with the tests'
TGA writer, plus a few made for run-length, colour-mapped and
grey data) and the third-party files of SHARED_DIR/conformance/tga, read in
place: they are copied into OUT, never into the source tree. The streamed TGA
target takes the same files behind its control bytes.
"""
import os
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
from tgafile import header, tga, tga_pixels  # noqa: E402


def tga_seeds():
    pixels = [(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0), (9, 9, 9, 9)]
    yield "raw32", tga(2, 2)
    yield "raw32_straight", tga_pixels(2, 2, pixels, 3)
    yield "raw32_premultiplied", tga_pixels(2, 2, pixels, 4)
    yield "raw24_bottom_up", header(2, 2, 1, 24, 0x00) + bytes(range(6)) + bytes(8)
    yield "raw16_mirrored", header(2, 2, 1, 16, 0x31) + b"\xff\x7f\x00\x80" + bytes(8)
    yield "grey8", header(3, 3, 1, 8, 0x20) + b"\x00\x80\xff" + bytes(8)
    yield "grey16", header(3, 2, 1, 16, 0x28) + b"\x10\x20\x30\x40" + bytes(8)
    palette = bytes([0, 0, 255, 0, 255, 0, 255, 0, 0])
    yield "mapped24", header(1, 3, 1, 8, 0x20, (1, 0, 3, 24)) + palette + b"\x00\x01\x02" + bytes(8)
    yield "mapped16_first2", (header(1, 2, 1, 8, 0x20, (1, 2, 2, 16)) + b"\x1f\x00\xe0\x03" +
                              b"\x02\x03" + bytes(8))
    # Run-length: a run across the row end, then a raw packet cut by the image.
    yield "rle32", (header(10, 3, 2, 32, 0x28) + b"\x83\x01\x02\x03\xff" +
                    b"\x02" + b"\x04\x05\x06\x07" * 3 + bytes(8))
    yield "rle_mapped", (header(9, 4, 1, 8, 0x20, (1, 0, 2, 24)) + palette[:6] +
                         b"\x81\x00\x81\x01" + bytes(8))
    yield "id255", header(2, 1, 1, 24, 0x20, id_length=255) + bytes(255) + b"\x01\x02\x03" + bytes(8)


def streamed_seeds(tga_files):
    """The TGA seeds behind the streamed target's control bytes: read as they
    are, then a few cut or failing at a read, in another band order, or
    repeated to a larger file."""
    plain = bytes(8)
    # (what befalls the file at which read, where it is cut, 8 KiB to grow to)
    controls = [("cut", bytes([0x41, 1 | 2 << 2, 0x30, 0, 0, 0, 0x5a, 0x11])),
                ("fail", bytes([0x13, 2 | 3 << 2, 0, 0, 0, 0, 0xc3, 0x07])),
                ("grown", bytes([0x08, 1 | 5 << 2, 0x00, 0x40, 0x01, 48, 0x21, 0x9e]))]
    for name, data in tga_files:
        yield name, plain + data
        for suffix, control in controls:
            yield name + "_" + suffix, control + data


def name_seeds():
    masks = ["merge%04d.png", "out.png", "", "a%d-%d.png", "%s.png", "%ld.png", "out%%d.png",
             "frame%", "%T.png", "%[1]d-%[1]d.png", "%[2]d.png", "%+#-0 x%X%o%b%c%q%U%v",
             "%#U%+q%08.3d", "%*d%.*d", "%[1]*.[1]*[1]d", "%-10.5s|%5.0d|%.d"]
    for i, mask in enumerate(masks):
        for j, n in enumerate((0, 7, -1, 0x10FFFF, 1 << 62)):
            yield "mask%02d_%d" % (i, j), struct.pack("<q", n) + mask.encode()


def options_seeds():
    lists = [["-i", "*.tga", "-m", "3", "-b", "1", "-o", "o%d.png"], ["--m=0x10", "-b=010"],
             ["-m", "08"], ["---m", "1"], ["-=1"], ["-x", "1"], ["-m"], ["-h"], ["--", "-m", "1"],
             ["-i", "-m"], ["-m", "9223372036854775807", "-b", "-9223372036854775808"],
             ["-m", "+0X7fffffffffffffff"], ["-i=a=b", "-m=1", "plain", "-b", "2"]]
    for i, args in enumerate(lists):
        yield "args%02d" % i, b"\0".join(a.encode() for a in args)


def path_seeds():
    cases = [(0, "*.tga", "a.tga", ["a.tga", "b.tga", "c.png"]),
             (0, "run?/f[0-9].tga", "f1.tga", ["run1/f1.tga", "run2/f2.tga", "run3"]),
             (1, "C:\\shots\\*.tga", "x.tga", ["C:\\shots\\x.tga"]),
             (1, "\\\\server\\share\\[^a-c]*", "d", ["\\\\server\\share\\d"]),
             (0, "[a", "a", ["a"]), (0, "x[", "y", ["y"]), (0, "[\xce\xb1-\xcf\x89]", "\xce\xb2", []),
             (0, "*/*/*.tga", "f.tga", ["a/b/f.tga", "a/c/g.tga"]), (0, "a*b*c", "aXbYc", [])]
    for i, (style, pattern, name, files) in enumerate(cases):
        fields = [pattern, name] + files
        yield "case%02d" % i, bytes([style]) + b"\0".join(f.encode("latin-1") for f in fields)


def png_seeds():
    yield "opaque_1x1", bytes([0, 0, 1, 10, 20, 30, 255])
    yield "premultiplied", bytes([3, 2, 1, 100, 50, 25, 128, 255, 0, 0, 254, 7, 7, 7, 0])
    yield "straight", bytes([5, 5, 0, 1, 2, 3, 4])
    yield "large", bytes([63, 63, 1]) + bytes(range(256))


def write(out, target, seeds):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds:
        (folder / name).write_bytes(data)


def main():
    out = pathlib.Path(sys.argv[1])
    write(out, "tga", tga_seeds())
    write(out, "tga_streamed", streamed_seeds(tga_seeds()))
    write(out, "name", name_seeds())
    write(out, "options", options_seeds())
    write(out, "path", path_seeds())
    write(out, "png", png_seeds())
    shared = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
    corpus = shared / "conformance" / "tga" if shared else None
    if corpus and corpus.is_dir():
        files = sorted(corpus.rglob("*.tga"))
        shared_tga = [("shared_" + "_".join(f.relative_to(corpus).parts), f.read_bytes())
                      for f in files]
        write(out, "tga", shared_tga)
        write(out, "tga_streamed", ((name, bytes(8) + data) for name, data in shared_tga))
        print("seeds: %d third-party TGA files from %s" % (len(files), corpus))
    else:
        print("seeds: no conformance corpus found; made seeds only")


if __name__ == "__main__":
    main()
