#!/usr/bin/env python3
"""End-to-end runs of the Windows build: the path cases that only a system
with backslashes, drive letters and a case-blind file system has.

Usage: run_windows_e2e.py PATH_TO_FRAMEMERGE_EXE [TestName ...]

The program runs through FM_EMULATOR (wine, where the build is not on
Windows itself), in a fresh temporary folder per case, and standard output,
standard error and exit status are compared exactly. wine's drive Z: is the
Linux root. With FM_HOST_BINARY naming a build of the same sources for the
machine running the tests, both must write the same bytes.
"""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_e2e  # noqa: E402  (shared helpers: PNG reader, blend model)
from run_e2e import Case, expected_outputs, read_png, to_straight  # noqa: E402
from tgafile import tga, tga_pixels  # noqa: E402

TOO_FEW = "no (or not enough) input files found"


def windows_path(linux_path):
    """A Linux path as wine shows it: on drive Z:, with backslashes."""
    return "Z:" + linux_path.replace("/", "\\")


def decoded(*names):
    return "".join("decoded: %s\n" % n for n in names)


class WindowsPaths(Case):
    def list_only(self, pattern):
        """Runs with a window that never fills, so the run lists and decodes
        every input and writes nothing."""
        return ["-i", pattern, "-m", "1", "-b", "5"]

    def put_frames(self, *names):
        for name in names:
            self.put(name, tga(2, 2))

    def test_backslash_and_slash_separate(self):
        self.put_frames("shots/f1.tga", "shots/f2.tga")
        os.mkdir(os.path.join(self.dir, "sub"))
        listed = decoded("shots\\f1.tga", "shots\\f2.tga")
        for pattern in ("shots\\f?.tga", "shots/f?.tga", ".\\shots/f*.tga", "shots\\\\f?.tga",
                        "sub\\..\\shots\\f?.tga", "./sub/../shots//f?.tga"):
            with self.subTest(pattern=pattern):
                self.expect(self.list_only(pattern), 0, listed)
        # A pattern without meta characters is kept exactly as typed.
        for pattern in ("shots/f1.tga", ".\\shots\\.\\f1.tga"):
            with self.subTest(pattern=pattern):
                self.expect(self.list_only(pattern), 0, decoded(pattern))

    def test_directory_part_with_meta_characters(self):
        self.put_frames("run1/f1.tga", "run1/f2.tga", "run2/f1.tga", "run2/g1.tga", "run3")
        cases = [
            ("run?\\f?.tga", ["run1\\f1.tga", "run1\\f2.tga", "run2\\f1.tga"]),
            ("run[12]/f1.tga", ["run1\\f1.tga", "run2\\f1.tga"]),
            ("*\\f2.tga", ["run1\\f2.tga"]),
            ("run*/*", ["run1\\f1.tga", "run1\\f2.tga", "run2\\f1.tga", "run2\\g1.tga"]),
        ]
        for pattern, names in cases:
            with self.subTest(pattern=pattern):
                self.expect(self.list_only(pattern), 0, decoded(*names))

    def test_drive_letters_and_rooted_patterns(self):
        self.put_frames("shots/f1.tga", "shots/f2.tga", "g1.tga", "g2.tga")
        here = windows_path(self.dir)
        rooted = here[2:]  # without the drive: the root of the current drive
        cases = [
            (here + "\\shots\\f?.tga", [here + "\\shots\\f1.tga", here + "\\shots\\f2.tga"]),
            ("Z:" + self.dir + "/shots/f?.tga", [here + "\\shots\\f1.tga", here + "\\shots\\f2.tga"]),
            ("z:" + rooted + "\\g?.tga", ["z:" + rooted + "\\g1.tga", "z:" + rooted + "\\g2.tga"]),
            (rooted + "\\shots\\f?.tga", [rooted + "\\shots\\f1.tga", rooted + "\\shots\\f2.tga"]),
            (self.dir + "/g?.tga", [rooted + "\\g1.tga", rooted + "\\g2.tga"]),
            # A bare drive stands for its current directory, here the run's.
            ("Z:g?.tga", ["Z:g1.tga", "Z:g2.tga"]),
            ("Z:shots\\f?.tga", ["Z:shots\\f1.tga", "Z:shots\\f2.tga"]),
            # "x\.." pairs go by text alone.
            (here + "\\shots\\..\\g?.tga", [here + "\\g1.tga", here + "\\g2.tga"]),
            # The device form of a drive is a volume name of its own, kept whole.
            ("\\\\.\\" + here + "\\shots\\f?.tga",
             ["\\\\.\\" + here + "\\shots\\f1.tga", "\\\\.\\" + here + "\\shots\\f2.tga"]),
        ]
        for pattern, names in cases:
            with self.subTest(pattern=pattern):
                self.expect(self.list_only(pattern), 0, decoded(*names))

    def test_meta_free_pattern_is_looked_up_by_the_file_system(self):
        self.put_frames("a.tga", "shots/f1.tga")
        for pattern in ("A.TGA", "SHOTS\\F1.TGA", "Shots/f1.Tga"):
            with self.subTest(pattern=pattern):
                self.expect(self.list_only(pattern), 0, decoded(pattern))
        # So is a directory part without meta characters; matching the name
        # part keeps to the case of the pattern.
        self.expect(self.list_only("SHOTS\\f?.tga"), 0, decoded("SHOTS\\f1.tga"))
        for pattern in ("a.TG?", "shots\\F?.tga", "SHOT?\\f1.tga"):
            with self.subTest(pattern=pattern):
                self.expect(self.list_only(pattern), 3, "", TOO_FEW)

    def test_output_names_with_backslashes(self):
        self.put("f0.tga", tga(3, 2, (200, 100, 50, 255)))
        self.put("f1.tga", tga(3, 2, (20, 10, 5, 128)))
        os.mkdir(os.path.join(self.dir, "out"))
        for mask, names in (("out\\o%d.png", ["out\\o0.png", "out\\o1.png"]),
                            ("out/p%d.png", ["out/p0.png", "out/p1.png"]),
                            ("OUT\\q%d.png", ["OUT\\q0.png", "OUT\\q1.png"])):
            with self.subTest(mask=mask):
                self.expect(["-i", "f?.tga", "-m", "1", "-o", mask], 0,
                            "decoded: f0.tga\nencoded: %s\ndecoded: f1.tga\nencoded: %s\n" %
                            tuple(names))
                for name, pixel in zip(names, [(200, 100, 50, 255), (20, 10, 5, 128)]):
                    merged = expected_outputs([[pixel] * 6], [False], 1, 0)[0]
                    with open(os.path.join(self.dir, "out", name[4:]), "rb") as fh:
                        self.assertEqual(read_png(fh.read())[3], [to_straight(p) for p in merged],
                                         name)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "out"))),
                         ["o0.png", "o1.png", "p0.png", "p1.png", "q0.png", "q1.png"])

    def test_output_failures_carry_the_systems_text(self):
        self.put_frames("f0.tga")
        os.mkdir(os.path.join(self.dir, "taken0.png"))
        self.expect_abort(["-i", "f?.tga", "-m", "1", "-o", "TAKEN%d.png"],
                          "open TAKEN0.png: is a directory", "decoded: f0.tga\n")
        # wine's wording of the system's messages.
        self.expect_abort(["-i", "f?.tga", "-m", "1", "-o", "nowhere\\o%d.png"],
                          "open nowhere\\o0.png: path not found", "decoded: f0.tga\n")
        if os.access("/dev/full", os.W_OK):
            self.expect_abort(["-i", "f?.tga", "-m", "1", "-o", "/dev/full%.0d"],
                              "write /dev/full: disk full", "decoded: f0.tga\n")

    def test_folder_beyond_the_length_limit(self):
        """Inputs and outputs 300 characters deep, named by an absolute or a
        relative path: the same lines and bytes as a run in a short folder.
        (No process starts in such a folder: the current directory is held
        to the system's 260 characters, by wine too.)"""
        deep = "\\".join(c * 100 for c in "abc")
        rng = random.Random(3)
        for n in range(8):
            frame = tga_pixels(3, 2, [(rng.randrange(256), rng.randrange(256), rng.randrange(256),
                                       rng.randrange(256)) for _ in range(6)])
            self.put("short/f%d.tga" % n, frame)
            self.put(deep.replace("\\", "/") + "/f%d.tga" % n, frame)
        args = ["-m", "2", "-b", "1"]
        code, out, err = self.run_tool("-i", "short\\f[0-9].tga", *args, "-o", "short\\o%d.png")
        self.assertEqual((code, err), (0, ""))
        self.assertGreaterEqual(out.count("encoded: "), 2)
        outputs = out.count("encoded: ")
        here = windows_path(self.dir)
        deep_path = os.path.join(self.dir, *deep.split("\\"))
        # The folder as listed (backslashes) and as typed in the mask.
        for folder, typed in ((here + "\\" + deep, here + "\\" + deep),
                              (deep, deep.replace("\\", "/")),
                              (here + "\\" + deep, "Z:" + self.dir + "/x/../" + deep.replace("\\", "/"))):
            with self.subTest(typed=typed[:40]):
                self.assertGreater(len(folder), 300)
                expected = out.replace("decoded: short\\", "decoded: " + folder + "\\")
                expected = expected.replace("encoded: short\\", "encoded: " + typed + "\\")
                self.expect(["-i", typed + "\\f[0-9].tga", *args, "-o", typed + "\\o%d.png"], 0,
                            expected)
                for f in range(outputs):
                    with open(os.path.join(self.dir, "short", "o%d.png" % f), "rb") as fh:
                        short = fh.read()
                    with open(os.path.join(deep_path, "o%d.png" % f), "rb") as fh:
                        self.assertEqual(fh.read(), short, "output %d" % f)
                    os.remove(os.path.join(deep_path, "o%d.png" % f))
        # Failure texts name the path as typed.
        before_first_output = out[:out.index("encoded: ")].replace("short\\", deep + "\\")
        self.expect_abort(["-i", deep + "\\f[0-9].tga", *args, "-o", deep + "\\missing\\o%d.png"],
                          "open %s\\missing\\o0.png: path not found" % deep, before_first_output)

    def test_names_outside_ascii(self):
        self.put_frames("\u00fcn\u00ef/fr\u00e4me1.tga", "\u00fcn\u00ef/fr\u00e4me2.tga")
        self.expect(["-i", "\u00fcn\u00ef\\fr?me*.tga", "-m", "1", "-o", "\u00fcn\u00ef/\u65e5%d.png"],
                    0, "decoded: \u00fcn\u00ef\\fr\u00e4me1.tga\nencoded: \u00fcn\u00ef/\u65e50.png\n"
                    "decoded: \u00fcn\u00ef\\fr\u00e4me2.tga\nencoded: \u00fcn\u00ef/\u65e51.png\n")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "\u00fcn\u00ef", "\u65e51.png")))

    def test_same_bytes_as_the_host_build(self):
        host = os.environ.get("FM_HOST_BINARY", "")
        if not os.access(host, os.X_OK):
            self.skipTest("FM_HOST_BINARY does not name a host build of framemerge")
        rng = random.Random(9)
        frames, modes = [], []
        # Large enough for two stored blocks and several IDAT chunks.
        width, height = 150, 120
        for n in range(8):
            pixels = [(rng.randrange(256), rng.randrange(256), rng.randrange(256),
                       rng.choice([0, 255, rng.randrange(256)])) for _ in range(width * height)]
            frames.append(pixels)
            modes.append(n % 3 == 2)
            self.put("f%d.tga" % n, tga_pixels(width, height, pixels, 4 if n % 3 == 2 else None))
        self.expect_host_bytes(host, ["-i", "f?.tga", "-m", "2", "-b", "1"], frames, modes, 2, 1,
                               2)


def main():
    run_e2e.BINARY = os.path.abspath(sys.argv[1])
    names = sys.argv[2:]
    loader = unittest.TestLoader()
    suite = (unittest.TestSuite(loader.loadTestsFromName("WindowsPaths." + n, sys.modules[__name__])
                                for n in names)
             if names else loader.loadTestsFromTestCase(WindowsPaths))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
