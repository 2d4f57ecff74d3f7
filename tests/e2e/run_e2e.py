#!/usr/bin/env python3
"""End-to-end runs of framemerge.

Usage: run_e2e.py PATH_TO_FRAMEMERGE [TestClass ...]

Each case runs the real binary in a fresh temporary folder and compares its
standard output, standard error and exit status exactly; for an abort only
the first line of standard error (the stack trace after it is free-form).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BINARY = None

USAGE = (
    "Usage of {prog}:\n"
    "  -b int\n"
    "    \tnumber of frames to be overlapped\n"
    "  -i string\n"
    "    \tinput files glob pattern\n"
    "  -m int\n"
    "    \tnumber of frames to be merged\n"
    "  -o string\n"
    "    \toutput files name mask (default \"merge%04d.png\")\n"
)


def tga(width, height, pixel=(10, 20, 30, 255)):
    """A raw 32-bit top-down TGA of one colour (R, G, B, A)."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 8 | 0x20)
    r, g, b, a = pixel
    return header + bytes([b, g, r, a]) * (width * height)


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


class CommandLine(Case):
    def test_usage_errors(self):
        usage = USAGE.format(prog=BINARY)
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
    pass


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
