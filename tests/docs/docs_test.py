#!/usr/bin/env python3
"""The manual page and the README's picture, held to the built programs.

Usage: docs_test.py SOURCE_DIR FRAMEMERGE MAKE_FRAMES DEMO_PICTURE [TestClass ...]

ManPage: docs/framemerge.1 renders without a warning from groff or mandoc,
and documents exactly the options that the program's usage text lists,
with their defaults.
Picture: docs/demo.png is what scripts/picture.sh makes from the demo's
frames today, and its right half is the demo's output for the same window.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import read_png  # noqa: E402  (an independent PNG reader)

SOURCE = FRAMEMERGE = MAKE_FRAMES = DEMO_PICTURE = None


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


class ManPage(unittest.TestCase):
    def setUp(self):
        self.page = os.path.join(SOURCE, "docs", "framemerge.1")

    def linter(self, name):
        path = shutil.which(name)
        self.assertIsNotNone(path, name + " is missing: bash scripts/setup.sh installs it")
        return path

    def test_renders_without_warnings(self):
        for args in ([self.linter("groff"), "-man", "-ww", "-z", self.page],
                     [self.linter("mandoc"), "-T", "lint", "-W", "style", self.page]):
            done = run(args)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""), args[0])

    def test_documents_every_option_with_its_default(self):
        usage = run([FRAMEMERGE, "-h"]).stderr
        # Entries of the usage text: "  -b int" then "    \t<help>[ (default ...)]".
        program = {name: default for name, default in
                   re.findall(r"^  -(\w) \w+\n    \t[^\n]*?(?: \(default \"(.*)\"\))?$", usage, re.M)}
        self.assertEqual(sorted(program), ["b", "i", "m", "o"], usage)

        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        options = text.split("\n.SH OPTIONS\n")[1].split("\n.SH ")[0]
        # Each item: ".TP", then ".BI \-X ..." and its paragraph up to the next item.
        items = dict(re.findall(r"^\.BI? \\-(\w)[^\n]*\n(.*?)(?=^\.TP|\Z)", options, re.M | re.S))
        items.pop("h", None)  # the help request, which has no entry of its own
        self.assertEqual(sorted(items), sorted(program))
        for name, default in program.items():
            body = items[name]
            if default:
                self.assertIn(default, body, "-" + name)
            else:
                # Numbers default to 0 and texts to nothing; the page says so.
                self.assertRegex(body, r"default(,| is) 0|no default", "-" + name)


class Picture(unittest.TestCase):
    # The demo's command (scripts/demo.sh), and the window of the picture
    # (scripts/picture.sh): frames 9 to 16 make its third output.
    DEMO = ["-m", "4", "-b", "2", "-o", "blend%03d.png"]
    WINDOW, OUTPUT, SHOWN = range(9, 17), "blend002.png", 12

    def test_is_the_demo_window_as_the_tool_blends_it(self):
        with tempfile.TemporaryDirectory() as work:
            frames = os.path.join(work, "frames")
            subprocess.run([MAKE_FRAMES, frames], check=True, capture_output=True)
            subprocess.run([FRAMEMERGE, "-i", "frames/frame*.tga", *self.DEMO], cwd=work,
                           check=True, capture_output=True)
            made = os.path.join(work, "demo.png")
            frame = lambda i: os.path.join(frames, "frame%03d.tga" % i)  # noqa: E731
            subprocess.run([DEMO_PICTURE, made, frame(self.SHOWN), *map(frame, self.WINDOW)],
                           check=True)
            with open(made, "rb") as f:
                picture = f.read()
            with open(os.path.join(work, self.OUTPUT), "rb") as f:
                output = read_png(f.read())

        with open(os.path.join(SOURCE, "docs", "demo.png"), "rb") as f:
            self.assertTrue(f.read() == picture,
                            "docs/demo.png differs from the demo's frames: bash scripts/picture.sh")
        width, height, _, pixels = read_png(picture)
        out_width, out_height, _, out_pixels = output
        self.assertEqual(height, out_height)
        right = [pixels[y * width + x] for y in range(height)
                 for x in range(width - out_width, width)]
        self.assertTrue(right == out_pixels, "the blended half is not the demo's " + self.OUTPUT)


def main():
    global SOURCE, FRAMEMERGE, MAKE_FRAMES, DEMO_PICTURE
    SOURCE, FRAMEMERGE, MAKE_FRAMES, DEMO_PICTURE = map(os.path.abspath, sys.argv[1:5])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])


if __name__ == "__main__":
    main()
