#!/usr/bin/env python3
"""End-to-end runs of framemerge.

Usage: run_e2e.py PATH_TO_FRAMEMERGE [TestClass ...]

With the environment variable FM_EMULATOR set (for example to "wine64", or
"qemu-aarch64 -L /usr/aarch64-linux-gnu"), every run goes through that
command, so a Windows or an ARM64 build runs the same cases. With
FM_HOST_BINARY naming a build of the same sources for the machine running
the tests, the SameBytes case checks that both write the same bytes.

Each case runs the real binary in a fresh temporary folder and compares its
standard output, standard error and exit status exactly; for an abort only
the first line of standard error (the stack trace after it is free-form).
"""
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tgafile import bgra, footer, header, tga, tga_pixels  # noqa: E402,F401  (also used by the other scripts)

BINARY = None
EMULATOR = shlex.split(os.environ.get("FM_EMULATOR", ""))
# A Windows build, run under wine (directly or through cmake/wine-run.sh);
# any other emulator runs a Linux build of another architecture.
WINE = any("wine" in os.path.basename(word) for word in EMULATOR)


def program_name():
    """The program's name in the usage text. wine hands a Windows program
    the full path of its file on drive Z:, whatever it was invoked as."""
    return "Z:" + BINARY.replace("/", "\\") if WINE else BINARY


# The system's message for a missing folder (wine's text under wine).
NO_FOLDER = "path not found" if WINE else "no such file or directory"
# ... and for a name that holds a NUL byte.
# wine's own message tables word ERROR_INVALID_PARAMETER either way,
# depending on how the session was started; Windows says the first.
INVALID_NAME = ("the parameter is incorrect", "invalid parameter") if WINE else ("invalid argument",)

# The usage text, with "{prog}" for the program's name; the C++ tests read
# the same file.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "usage.txt"),
          encoding="utf-8") as _usage:
    USAGE = _usage.read()


def read_png(data):
    """(width, height, colour type, RGBA pixels) of a PNG, checking every CRC.
    An independent reader: zlib inflates, all five filter types undone."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
    pos, idat, ihdr, types = 8, b"", None, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, "CRC of " + kind.decode()
        types.append(kind)
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert types[0] == b"IHDR" and types[-1] == b"IEND", types
    width, height, depth, colour, _, _, _ = ihdr
    assert depth == 8 and colour in (2, 6)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    assert len(raw) == height * (stride + 1)
    pixels, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        ftype, cur = line[0], bytearray(line[1:])
        for x in range(stride):
            a = cur[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if ftype == 1:
                cur[x] = (cur[x] + a) & 255
            elif ftype == 2:
                cur[x] = (cur[x] + b) & 255
            elif ftype == 3:
                cur[x] = (cur[x] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                cur[x] = (cur[x] + pred) & 255
        for x in range(width):
            px = tuple(cur[x * bpp:(x + 1) * bpp])
            pixels.append(px if bpp == 4 else px + (255,))
        prev = cur
    return width, height, colour, pixels


# An independent model of the schedule and the integer blend.
U32 = 1 << 32


def slot_alpha(j, size):
    return (255 - j * (255 // size)) & 255


def composite(dst, src, alpha, premultiplied):
    ma = alpha * 257
    r, g, b, a = src
    if premultiplied:
        s = [r * 257, g * 257, b * 257, a * 257]
    else:
        s = [(v * 257 * a) // 255 for v in (r, g, b)] + [a * 257]
    t = (s[3] * ma) // 65535
    dw = (65535 - t) * 257
    return tuple(((((d * dw + v * ma) % U32) // 65535) >> 8) & 255 for d, v in zip(dst, s))


def to_straight(px):
    r, g, b, a = px
    if a == 255:
        return px
    if a == 0:
        return (0, 0, 0, 0)
    return tuple(((((v * 257 * 65535) % U32) // (a * 257)) >> 8) & 255 for v in (r, g, b)) + (a,)


def random_pixel(rng, a, premultiplied):
    """A pixel of alpha a with random colour; a premultiplied one mostly
    sound, sometimes with a channel above its alpha."""
    rgb = [rng.randrange(256) for _ in range(3)]
    if premultiplied and rng.random() < 0.8:
        rgb = [v * a // 255 for v in rgb]
    return tuple(rgb) + (a,)


def expected_outputs(frames, modes, merge, overlap):
    """For each due index, the list of straight RGBA pixels written."""
    size = merge + 2 * overlap
    outputs = []
    for i in range(len(frames)):
        if i + 1 >= size and (i + 2 * overlap) % merge == 0:
            merged = [(0, 0, 0, 0)] * len(frames[0])
            for j, k in enumerate(range(i - size + 1, i + 1)):
                merged = [composite(d, s, slot_alpha(j, size), modes[k]) for d, s in
                          zip(merged, frames[k])]
            outputs.append(merged)
    return outputs


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fm-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, name, content=b""):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def run_tool(self, *args, argv0=None):
        argv0 = argv0 or BINARY
        if EMULATOR:
            assert argv0 == BINARY, "an emulator names the program itself"
            p = subprocess.run([*EMULATOR, BINARY, *args], cwd=self.dir, capture_output=True,
                               timeout=60)
        else:
            p = subprocess.run([argv0, *args], cwd=self.dir, capture_output=True,
                               executable=BINARY, timeout=60)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def expect(self, args, status, stdout="", stderr=""):
        code, out, err = self.run_tool(*args)
        self.assertEqual((code, out, err), (status, stdout, stderr), args)

    def expect_abort(self, args, text, stdout=""):
        code, out, err = self.run_tool(*args)
        self.assertEqual(code, 2, (args, err))
        self.assertEqual(out, stdout, args)
        self.assertTrue(err.startswith("panic: " + text + "\n\n"), (args, err[:300]))
        self.assertGreater(len(err), len("panic: " + text + "\n\n"), "no stack trace")

    def expect_host_bytes(self, host, args, frames, modes, merge, overlap, outputs):
        """Runs this build and the host build (a build of the same sources
        for the machine running the tests) with args, and checks that they
        print the same lines and write the same bytes, which are the
        model's blend of frames."""
        code, out, err = self.run_tool(*args, "-o", "ours%d.png")
        self.assertEqual((code, err), (0, ""))
        p = subprocess.run([host, *args, "-o", "host%d.png"], cwd=self.dir, capture_output=True,
                           timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(out.replace("ours", "host"), p.stdout.decode())
        expected = expected_outputs(frames, modes, merge, overlap)
        self.assertEqual(len(expected), outputs)
        for f, merged in enumerate(expected):
            with open(os.path.join(self.dir, "ours%d.png" % f), "rb") as fh:
                ours = fh.read()
            with open(os.path.join(self.dir, "host%d.png" % f), "rb") as fh:
                self.assertEqual(ours, fh.read(), "output %d" % f)
            self.assertEqual(read_png(ours)[3], [to_straight(px) for px in merged], "output %d" % f)


class CommandLine(Case):
    def test_usage_errors(self):
        usage = USAGE.format(prog=program_name())
        cases = [
            ([], ""),
            (["-i", "*.tga"], ""),
            (["-i=", "-m", "1"], ""),
            (["-i", "x", "-m", "0"], ""),
            (["-i", "x", "-m", "1", "-b", "-1"], ""),
            (["x", "-i", "*.tga", "-m", "1"], ""),
            (["-h"], ""),
            (["--help"], ""),
            (["-help=1"], ""),
            (["-x", "1"], "flag provided but not defined: -x\n"),
            (["--x=5"], "flag provided but not defined: -x\n"),
            (["-i", "x", "-m"], "flag needs an argument: -m\n"),
            (["---m", "1"], "bad flag syntax: ---m\n"),
            (["-=1"], "bad flag syntax: -=1\n"),
            (["-m", "1x"], "invalid value \"1x\" for flag -m: integer: parsing \"1x\": invalid syntax\n"),
            (["-m="], "invalid value \"\" for flag -m: integer: parsing \"\": invalid syntax\n"),
            (["-b", "9223372036854775808"],
             "invalid value \"9223372036854775808\" for flag -b: integer: parsing "
             "\"9223372036854775808\": value out of range\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.expect(args, 2, "", line + usage)

    @unittest.skipIf(EMULATOR, "the emulator names the program itself")
    def test_usage_names_the_program_as_invoked(self):
        code, out, err = self.run_tool("-h", argv0="some name")
        self.assertEqual((code, out, err), (2, "", USAGE.format(prog="some name")))


class Listing(Case):
    def test_too_few_files(self):
        self.put("a.tga", tga(1, 1))
        for args in (["-i", "none*.tga", "-m", "1"], ["-i", "missing.tga", "-m", "1"],
                     ["-i", "*.tga", "-m", "2"], ["-i", "*.tga", "-m", "9223372036854775807"]):
            with self.subTest(args=args):
                self.expect(args, 3, "", "no (or not enough) input files found")

    def test_malformed_pattern_aborts(self):
        self.put("a.tga", tga(1, 1))
        self.expect_abort(["-i", "[a", "-m", "1"], "syntax error in pattern")
        os.mkdir(os.path.join(self.dir, "empty"))
        self.expect(["-i", "empty/[a", "-m", "1"], 3, "", "no (or not enough) input files found")

    def test_directory_listed_as_input_aborts_when_read(self):
        os.mkdir(os.path.join(self.dir, "d.tga"))
        self.expect_abort(["-i", "*.tga", "-m", "1"], "read d.tga: is a directory")


class Run(Case):
    def frames(self, count, width, height, seed):
        rng = random.Random(seed)
        frames, modes = [], []
        for n in range(count):
            premultiplied = n % 3 == 2
            pixels = []
            for _ in range(width * height):
                a = rng.choice([0, 255, rng.randrange(256)])
                pixels.append(random_pixel(rng, a, premultiplied))
            frames.append(pixels)
            modes.append(premultiplied)
            self.put("f%03d.tga" % n, tga_pixels(width, height, pixels, 4 if premultiplied else None))
        return frames, modes

    def test_schedules_and_pixels_match_the_model(self):
        width, height = 5, 3
        for merge, overlap, count in [(1, 0, 3), (2, 0, 5), (3, 0, 7), (1, 1, 4), (2, 1, 8),
                                      (3, 1, 10), (4, 1, 11), (2, 2, 9), (5, 2, 17), (1, 3, 7)]:
            with self.subTest(merge=merge, overlap=overlap, count=count):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                frames, modes = self.frames(count, width, height, merge * 100 + overlap * 10 + count)
                code, out, err = self.run_tool("-i", "f*.tga", "-m", str(merge), "-b", str(overlap),
                                               "-o", "out%02d.png")
                self.assertEqual((code, err), (0, ""))
                expected = expected_outputs(frames, modes, merge, overlap)
                size = merge + 2 * overlap
                lines = []
                f = 0
                for i in range(count):
                    lines.append("decoded: f%03d.tga" % i)
                    if i + 1 >= size and (i + 2 * overlap) % merge == 0:
                        lines.append("encoded: out%02d.png" % f)
                        f += 1
                self.assertEqual(out, "".join(l + "\n" for l in lines))
                for f, merged in enumerate(expected):
                    with open(os.path.join(self.dir, "out%02d.png" % f), "rb") as fh:
                        w, h, colour, pixels = read_png(fh.read())
                    self.assertEqual((w, h), (width, height))
                    self.assertEqual(colour, 2 if all(p[3] == 255 for p in merged) else 6)
                    self.assertEqual(pixels, [to_straight(p) for p in merged], "output %d" % f)

    def test_opaque_frames_give_an_opaque_png(self):
        for n in range(3):
            self.put("f%d.tga" % n, tga(4, 2, (10 * n, 20, 30, 255)))
        self.expect(["-i", "f?.tga", "-m", "3"], 0,
                    "decoded: f0.tga\ndecoded: f1.tga\ndecoded: f2.tga\n")
        self.expect(["-i", "f?.tga", "-m", "1", "-o", "o%d.png"], 0,
                    "decoded: f0.tga\nencoded: o0.png\ndecoded: f1.tga\nencoded: o1.png\n"
                    "decoded: f2.tga\nencoded: o2.png\n")
        with open(os.path.join(self.dir, "o2.png"), "rb") as fh:
            self.assertEqual(read_png(fh.read())[2:], (2, [(20, 20, 30, 255)] * 8))

    def test_inputs_in_byte_order(self):
        for name in ("frame10.tga", "frame2.tga", "B.tga", "a.tga"):
            self.put(name, tga(2, 2))
        self.expect(["-i", "*.tga", "-m", "4"], 0,
                    "decoded: B.tga\ndecoded: a.tga\ndecoded: frame10.tga\ndecoded: frame2.tga\n")

    def test_window_that_never_fills_writes_nothing(self):
        for n in range(3):
            self.put("f%d.tga" % n, tga(2, 2))
        decoded = "decoded: f0.tga\ndecoded: f1.tga\ndecoded: f2.tga\n"
        for overlap in ("5", "4611686018427387904", "9223372036854775807"):
            with self.subTest(overlap=overlap):
                self.expect(["-i", "f*.tga", "-m", "1", "-b", overlap], 0, decoded)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f0.tga", "f1.tga", "f2.tga"])

    def test_frame_of_another_size(self):
        self.put("f0.tga", tga(2, 2))
        self.put("f1.tga", tga(2, 3))
        self.put("f2.tga", tga(2, 2))
        self.expect(["-i", "f*.tga", "-m", "1"], 4,
                    "decoded: f0.tga\nencoded: merge0000.png\ndecoded: f1.tga\n",
                    "incorrect frame size\n")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "merge0000.png")))

    def test_output_failures_abort_and_keep_earlier_outputs(self):
        self.put("f0.tga", tga(2, 2))
        self.put("f1.tga", tga(2, 2))
        os.mkdir(os.path.join(self.dir, "taken1.png"))
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "taken%d.png"],
                          "open taken1.png: is a directory",
                          "decoded: f0.tga\nencoded: taken0.png\ndecoded: f1.tga\n")
        self.assertGreater(os.path.getsize(os.path.join(self.dir, "taken0.png")), 0)
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "missing/o%d.png"],
                          "open missing/o0.png: " + NO_FOLDER, "decoded: f0.tga\n")
        if os.access("/dev/full", os.W_OK) and not WINE:
            # "%.0d" writes nothing for output 0, and keeps the counter used.
            self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "/dev/full%.0d"],
                              "write /dev/full: no space left on device", "decoded: f0.tga\n")

    def test_output_name_holding_a_nul_byte_is_refused(self):
        # "%c" of output 0 is a NUL byte. The system would take the name only
        # up to it and write another file than the one reported.
        for n in range(3):
            self.put("f%d.tga" % n, tga(2, 2))
        for mask, name in (("x%c.png", "x\0.png"), ("%c", "\0")):
            with self.subTest(mask=mask):
                code, out, err = self.run_tool("-i", "f?.tga", "-m", "1", "-o", mask)
                self.assertEqual((code, out), (2, "decoded: f0.tga\n"), mask)
                self.assertIn(err.split("\n")[0],
                              ["panic: open " + name + ": " + text for text in INVALID_NAME])
                self.assertTrue(err.startswith(err.split("\n")[0] + "\n\n"), err[:200])
                self.assertEqual(sorted(os.listdir(self.dir)), ["f0.tga", "f1.tga", "f2.tga"])

    def test_refused_input_aborts_after_its_decoded_line(self):
        self.put("f0.tga", tga(2, 2))
        bad = bytearray(tga(2, 2))
        bad[2] = 0  # image type 0
        self.put("f1.tga", bytes(bad))
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "o%d.png"],
                          "tga: unknown image type 0", "decoded: f0.tga\nencoded: o0.png\n")


class SameBytes(Case):
    """The build under test against FM_HOST_BINARY, a build of the same
    sources for the machine running the tests: another architecture's
    kernels, or another system's, must write the very same bytes."""

    def stored(self, width, height, pixels, depth, right_to_left, top_down, attributes):
        """A raw TGA of the given rows as displayed, stored in the given
        depth and order, with an extension area's attributes type when set."""
        rows = [pixels[y * width:(y + 1) * width] for y in range(height)]
        if not top_down:
            rows.reverse()
        body = b""
        for row in rows:
            for p in reversed(row) if right_to_left else row:
                body += bgra(p)[:depth // 8]
        descriptor = (8 if depth == 32 else 0) | right_to_left << 4 | top_down << 5
        data = header(2, width, height, depth, descriptor) + body
        if attributes is not None:
            extension = bytearray(495)
            extension[0:2] = struct.pack("<H", 495)
            extension[494] = attributes
            data += bytes(extension) + footer(len(data))
        return data

    def test_every_kind_of_frame_gives_the_host_builds_bytes(self):
        host = os.environ.get("FM_HOST_BINARY")
        if host is None:
            self.skipTest("FM_HOST_BINARY does not name a host build of framemerge")
        self.assertTrue(os.access(host, os.X_OK),
                        "FM_HOST_BINARY names no program: %s (build the release preset)" % host)
        rng = random.Random(22)
        # Wider than a few vectors of every version, and not a multiple of
        # any, so that each row has a tail; bands of rows whose alpha is all
        # 255, all 0, only 0 and 255, or anything, so that every kernel's
        # paths for uniform vectors are taken too.
        width, height = 150, 48
        kinds = [(32, False, True, None), (32, False, True, 4), (24, False, False, None),
                 (32, True, True, 3), (32, True, False, 4), (24, True, True, None),
                 (32, False, False, None), (32, False, True, 4), (24, False, True, None)]
        frames, modes = [], []
        for n, (depth, right_to_left, top_down, attributes) in enumerate(kinds):
            premultiplied = attributes == 4
            pixels = []
            for y in range(height):
                band = y // 6 % 4
                for _ in range(width):
                    a = [255, 0, rng.choice([0, 255]), rng.randrange(256)][band]
                    a = 255 if depth == 24 else a
                    pixels.append(random_pixel(rng, a, premultiplied))
            frames.append(pixels)
            modes.append(premultiplied)
            self.put("f%d.tga" % n, self.stored(width, height, pixels, depth, right_to_left,
                                                top_down, attributes))
        self.expect_host_bytes(host, ["-i", "f?.tga", "-m", "2", "-b", "1"], frames, modes, 2, 1,
                               3)


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1])
    names = sys.argv[2:]
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = (unittest.TestSuite(loader.loadTestsFromName(n, module) for n in names)
             if names else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
