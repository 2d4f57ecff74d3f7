#!/usr/bin/env python3
"""The manual page and the README's picture, held to the built programs.

Usage: docs_test.py SOURCE_DIR FRAMEMERGE MAKE_FRAMES DEMO_PICTURE [TestClass ...]

ManPage: docs/framemerge.1 renders without a warning from groff or mandoc,
and documents exactly the options that the program's usage text lists,
with their defaults.
Picture: docs/demo.png is what scripts/picture.sh makes from the demo's
frames today, and its right half is the demo's output for the same window.
UserReadme: docs/README.user.md, the README that installations hold, points
to nothing that is not installed beside it, shows the program's own usage
text, and its POSIX examples and its table of outputs hold for the program.
(tests/windows/windows_docs_e2e.py runs its Windows examples.)
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import read_png  # noqa: E402  (an independent PNG reader)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tgafile import tga  # noqa: E402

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


class UserReadme(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE, "docs", "README.user.md"), encoding="utf-8") as f:
            self.text = f.read()

    def test_names_only_what_is_installed(self):
        # Links and pictures would point into the source tree; the folders
        # and files of the source tree are not installed.
        self.assertNotRegex(self.text, r"\]\((?!https?:)")
        self.assertNotRegex(self.text, r"\b(docs|scripts|build|src|tests)/|\bLICENSE\b(?!\.txt)")

    def test_shows_the_usage_text_of_the_program(self):
        # The repository's README shows it too.
        usage = run([FRAMEMERGE, "-h"]).stderr.replace(FRAMEMERGE, "framemerge", 1)
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            for text in (self.text, f.read()):
                self.assertIn("\n```\n" + usage + "```\n", text)

    def sh_example(self, start):
        """The ```sh line of the README that starts with start."""
        lines = [line for block in re.findall(r"^```sh\n(.*?)^```$", self.text, re.M | re.S)
                 for line in block.splitlines() if line.startswith(start)]
        self.assertEqual(len(lines), 1, start)
        return lines[0].replace("framemerge ", shlex.quote(FRAMEMERGE) + " ", 1)

    def frames(self, folder, names):
        os.makedirs(folder, exist_ok=True)
        for name in names:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(tga(4, 3))

    def test_posix_examples_give_what_they_promise(self):
        with tempfile.TemporaryDirectory() as work:
            self.frames(os.path.join(work, "shots"), ["frame%03d.tga" % i for i in range(1, 25)])
            run(["sh", "-c", self.sh_example("framemerge -i 'shots/")], cwd=work, check=True)
            blends = sorted(n for n in os.listdir(os.path.join(work, "shots")) if ".png" in n)
            self.assertEqual(blends, ["blend%03d.png" % i for i in range(4)])
            self.assertIn("`shots/blend000.png` to `shots/blend003.png`", " ".join(self.text.split()))

            self.frames(work, ["f%d.tga" % i for i in range(1, 13)])
            run(["sh", "-c", self.sh_example("for f in f*.tga")], cwd=work, check=True)
            self.assertEqual(sorted(n for n in os.listdir(work) if n.endswith(".tga")),
                             ["frame%04d.tga" % i for i in range(1, 13)])

    def test_table_of_outputs_holds(self):
        rows = re.findall(r"^\| (\d+) \| (none|\d+) \| ([^|]*)\| ([^|]*)\|$", self.text, re.M)
        self.assertEqual([int(r[0]) for r in rows], [8, 9, 24])
        for frames, outputs, windows, unused in rows:
            with self.subTest(frames=frames), tempfile.TemporaryDirectory() as work:
                names = ["f%02d.tga" % i for i in range(1, int(frames) + 1)]
                self.frames(work, names)
                done = run([FRAMEMERGE, "-i", "f*.tga", "-m", "4", "-b", "2"], cwd=work)
                self.assertEqual(done.returncode, 0)
                made = done.stdout.count("encoded: ")
                self.assertEqual(made, 0 if outputs == "none" else int(outputs))
                # The frames of each output, counted from 1: the window of 8
                # that ends with the last frame decoded before its line.
                spans, count = [], 0
                for line in done.stdout.splitlines():
                    count += line.startswith("decoded: ")
                    if line.startswith("encoded: "):
                        spans.append((count - 7, count))
                self.assertEqual(", ".join("%d\N{EN DASH}%d" % span for span in spans),
                                 windows.strip())
                used = {i for first, last in spans for i in range(first, last + 1)}
                unused_frames = [i for i in range(1, int(frames) + 1) if i not in used]
                self.assertEqual(unused_frames, {"all 8": list(range(1, 9)), "1": [1],
                                                 "1 and 22\N{EN DASH}24": [1, 22, 23, 24]}
                                 [unused.strip()])


def main():
    global SOURCE, FRAMEMERGE, MAKE_FRAMES, DEMO_PICTURE
    SOURCE, FRAMEMERGE, MAKE_FRAMES, DEMO_PICTURE = map(os.path.abspath, sys.argv[1:5])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])


if __name__ == "__main__":
    main()
