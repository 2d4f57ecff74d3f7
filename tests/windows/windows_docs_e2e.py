#!/usr/bin/env python3
"""The Windows files as a user gets them, and the Windows examples of their
documents run as a user runs them: under wine, through cmd.exe.

Usage: windows_docs_e2e.py SOURCE_DIR WINE_RUN PREFIX (--build DIR | --zip FILE)

--build installs the cross build DIR into a temporary folder (the zip's
layout, unstripped); --zip unpacks a made package. WINE_RUN is
cmake/wine-run.sh and PREFIX the wine prefix to use (made when missing).

Checked: the folder holds the program, README.txt (the user's README),
LICENSE.txt and framemerge.html, the manual page made into a page that opens
on its own; every Windows example of README.txt and of the manual (their
```cmd and ```bat blocks; the manual's blocks after a '.\\" Windows example:'
comment) runs in a fresh folder and gives the outputs that this script
expects of it, which the document names. A line for the command prompt runs
as cmd /c would run it typed, a batch file as a .bat file. wine has no
PowerShell, so the ```powershell blocks are only listed.
"""
import glob
import html
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from run_e2e import read_png  # noqa: E402  (an independent PNG reader)
from tgafile import tga  # noqa: E402

SOURCE = WINE_RUN = PREFIX = FOLDER = None


def names(pattern, numbers):
    return [pattern % n for n in numbers]


# What each example must give, by its exact text: the files it makes (and,
# for a rename, the files that must be gone). The fixture of every run is
# below; a new example needs a row here.
SHOTS = names("shots\\blend%03d.png", range(4))
HALF = names("Renders\\shot 12\\half%03d.png", range(11))
RENAMED = names("frame%04d.tga", range(1, 13))
EXPECTED = {
    'framemerge -i "shots\\frame*.tga" -m 4 -b 2 -o "shots\\blend%03d.png"': (SHOTS, []),
    '@echo off\nfor /d %%d in (shot*) do framemerge -i "%%d\\frame*.tga" -m 4 -b 2 '
    '-o "%%d\\blend%%03d.png"': (SHOTS, []),
    '@echo off\nfor /f "delims=" %%f in (\'dir /b f*.tga\') do call :pad "%%f" %%~nf\n'
    'goto :eof\n:pad\nset n=%2\nset /a n=10000+%n:~1%\nren %1 "frame%n:~1%.tga"':
        (RENAMED, names("f%d.tga", range(1, 13))),
    'framemerge -i "Renders\\shot 12\\frame*.tga" -m 2 -o "Renders\\shot 12\\half%03d.png"':
        (HALF, []),
    '@echo off\nframemerge -i "Renders\\shot 12\\frame*.tga" -m 2 '
    '-o "Renders\\shot 12\\half%%03d.png"': (HALF, []),
}


def make_fixture(folder):
    """24 frames in shots\\ and in Renders\\shot 12\\, and f1.tga to f12.tga
    numbered without leading zeros."""
    for sub in ("shots", os.path.join("Renders", "shot 12")):
        os.makedirs(os.path.join(folder, sub))
        for i in range(1, 25):
            with open(os.path.join(folder, sub, "frame%03d.tga" % i), "wb") as f:
                f.write(tga(6, 4, (i * 10, 100, 200, 255)))
    for i in range(1, 13):
        with open(os.path.join(folder, "f%d.tga" % i), "wb") as f:
            f.write(tga(6, 4))


def markdown_examples(text):
    """(kind, text) of the fenced blocks of a Markdown text."""
    return [(kind, body.rstrip("\n"))
            for kind, body in re.findall(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)]


def unroff(line):
    """An example line of the manual's source as the reader sees it."""
    for escape, plain in (("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"')):
        line = line.replace(escape, plain)
    return line


def manual_examples(text):
    """(kind, text) of the manual's examples marked '.\\" Windows example: KIND'."""
    found = []
    for kind, body in re.findall(r'^\.\\" Windows example: (\w+)\n(?:\.RS\n)?\.EX\n(.*?)^\.EE$',
                                 text, re.M | re.S):
        found.append((kind, "\n".join(unroff(line) for line in body.rstrip("\n").split("\n"))))
    return found


class TextOf(html.parser.HTMLParser):
    """The text of an HTML page, and whatever it would load besides itself."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts, self.external = [], []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name == "src" or (name == "href" and not re.match(r"#|https?:|mailto:", value)):
                self.external.append((tag, name, value))

    def handle_data(self, data):
        self.parts.append(data)


def squeeze(text):
    return " ".join(text.split())


class WindowsDocs(unittest.TestCase):
    def read(self, *path):
        with open(os.path.join(*path), encoding="utf-8") as f:
            return f.read()

    def test_folder_holds_the_program_and_the_users_documents(self):
        self.assertEqual(sorted(os.listdir(FOLDER)),
                         ["LICENSE.txt", "README.txt", "framemerge.exe", "framemerge.html"])
        self.assertEqual(self.read(FOLDER, "README.txt"),
                         self.read(SOURCE, "docs", "README.user.md"))
        self.assertEqual(self.read(FOLDER, "LICENSE.txt"), self.read(SOURCE, "LICENSE"))

    def test_manual_opens_as_a_page_of_its_own(self):
        page = TextOf()
        page.feed(self.read(FOLDER, "framemerge.html"))
        self.assertEqual(page.external, [], "the page would load other files")
        text = squeeze("".join(page.parts))
        for heading in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES", "REPORTING BUGS"):
            self.assertIn(heading, text)
        # Made from today's manual page: its Windows examples are there.
        for _, example in manual_examples(self.read(SOURCE, "docs", "framemerge.1")):
            self.assertIn(squeeze(example), text)

    def run_example(self, kind, example):
        expected, gone = EXPECTED[example]
        with tempfile.TemporaryDirectory() as work:
            make_fixture(work)
            env = dict(os.environ, WINEPATH="Z:" + FOLDER.replace("/", "\\"))
            if kind == "bat":
                with open(os.path.join(work, "example.bat"), "w", newline="\r\n") as f:
                    f.write(example + "\n")
                command = ["cmd", "/c", "example.bat"]
            else:
                # Handed over in a variable: wine would otherwise quote the
                # line's quotes for the program instead of leaving them to
                # cmd.exe, which expands the variable before it parses.
                env["FM_EXAMPLE"] = example
                command = ["cmd", "/c", "%FM_EXAMPLE%"]
            done = subprocess.run(["sh", WINE_RUN, PREFIX, *command], cwd=work, env=env,
                                  capture_output=True, timeout=300)
            report = "%s\n%s" % (done.stdout.decode(errors="replace"),
                                 done.stderr.decode(errors="replace"))
            self.assertEqual(done.returncode, 0, report)
            for name in expected:
                path = os.path.join(work, *name.split("\\"))
                self.assertTrue(os.path.isfile(path), name + " missing\n" + report)
                if name.endswith(".png"):
                    with open(path, "rb") as f:
                        self.assertEqual(read_png(f.read())[:2], (6, 4), name)
                    self.assertIn("encoded: %s\n" % name, done.stdout.decode(), name)
            for name in gone:
                self.assertFalse(os.path.exists(os.path.join(work, name)), name + " stays")
            made = {os.path.relpath(p, work).replace("/", "\\")
                    for p in glob.glob(os.path.join(work, "**", "*.png"), recursive=True)}
            self.assertEqual(made, {n for n in expected if n.endswith(".png")})

    def check_examples(self, document, examples):
        self.assertTrue(any(kind in ("cmd", "bat") for kind, _ in examples), document)
        for kind, example in examples:
            if kind == "powershell":
                print("%s: PowerShell example not run (wine has none):\n  %s"
                      % (document, example.replace("\n", "\n  ")), file=sys.stderr)
                continue
            if kind not in ("cmd", "bat"):
                continue
            with self.subTest(document=document, example=example):
                self.assertIn(example, EXPECTED, "an example without its expected outputs")
                # The document promises what the run gives: it names the
                # first of the files made.
                first = EXPECTED[example][0][0].split("\\")[-1]
                self.assertIn(first, self.read(FOLDER, document)
                              if document != "framemerge.1"
                              else self.read(SOURCE, "docs", document))
                self.run_example(kind, example)

    def test_readme_examples_run_in_cmd(self):
        self.check_examples("README.txt", markdown_examples(self.read(FOLDER, "README.txt")))

    def test_manual_examples_run_in_cmd(self):
        self.check_examples("framemerge.1",
                            manual_examples(self.read(SOURCE, "docs", "framemerge.1")))


def main():
    global SOURCE, WINE_RUN, PREFIX, FOLDER
    args = sys.argv[1:]
    if len(args) < 5 or args[3] not in ("--build", "--zip"):
        sys.exit(__doc__)
    SOURCE, WINE_RUN, PREFIX = map(os.path.abspath, args[:3])
    with tempfile.TemporaryDirectory() as unpacked:
        if args[3] == "--build":
            subprocess.run(["cmake", "--install", args[4], "--prefix", unpacked], check=True,
                           stdout=subprocess.DEVNULL)
            FOLDER = unpacked
        else:
            with zipfile.ZipFile(args[4]) as z:
                z.extractall(unpacked)
            (top,) = os.listdir(unpacked)
            FOLDER = os.path.join(unpacked, top)
        unittest.main(argv=[sys.argv[0], *args[5:]])


if __name__ == "__main__":
    main()
