#!/usr/bin/env python3
"""End-to-end runs of framemerge on hostile input and failing storage.

Usage: hostile_e2e.py PATH_TO_FRAMEMERGE [TestClass ...]

Hostile: files that claim far more than they hold, cut or overlong parts,
special files as inputs, absurd option values; each ends with its own text
quickly and in little memory. Faults: full disk, an input gone between
listing and loading, a missing output folder; earlier outputs stay intact.
Memory: runs under an address-space limit that the frames or an input do
not fit in; they end through the abort with "out of memory".
WriteFailures: writes to the outputs failing one after the other, through a
preloaded shim. Killed: runs killed while they write over old outputs.
A failing close cannot be brought about on a local Linux file system; the
run driver's tests cover it with the in-memory tree (tests/app/run_test.cpp).

Set FM_E2E_NO_RSS=1 when the binary runs under a tool that changes its
memory use (valgrind), to skip the memory bounds.
"""
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import run_e2e
from run_e2e import Case, read_png
from tgafile import footer, header, rle_frame, tga

RSS_LIMIT_KIB = 64 * 1024
INT64_MAX = "9223372036854775807"


class HostileCase(Case):
    def run_measured(self, *args):
        """(status, stdout, stderr, peak resident KiB) of one run of the tool."""
        out_path = os.path.join(self.dir, ".out")
        err_path = os.path.join(self.dir, ".err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = subprocess.Popen([run_e2e.BINARY, *args], cwd=self.dir, stdout=out, stderr=err,
                                 stdin=subprocess.DEVNULL)
            timer = threading.Timer(60, p.kill)
            timer.start()
            try:
                _, status, usage = os.wait4(p.pid, 0)
            finally:
                timer.cancel()
            p.returncode = os.waitstatus_to_exitcode(status)
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            stdout, stderr = out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")
        os.remove(out_path)
        os.remove(err_path)
        return p.returncode, stdout, stderr, usage.ru_maxrss

    def expect_small(self, args, status, stdout, stderr_start, small_frames=True):
        code, out, err, rss = self.run_measured(*args)
        shown = [a if len(a) < 80 else a[:40] + "...(%d bytes)" % len(a) for a in args]
        self.assertEqual((code, out), (status, stdout), (shown, err[:300]))
        self.assertTrue(err.startswith(stderr_start), (shown, err[:300]))
        if status == 2 and stderr_start.startswith("panic: "):
            self.assertGreater(len(err), len(stderr_start), "no stack trace")
        if small_frames and not os.environ.get("FM_E2E_NO_RSS"):
            self.assertLess(rss, RSS_LIMIT_KIB, (shown, "peak resident KiB"))


class Hostile(HostileCase):
    def test_huge_claims_fail_with_their_text_in_small_memory(self):
        # 65535 x 65535 pixels would take 16 GiB; the files hold a few bytes.
        big = dict(width=65535, height=65535)
        cases = [
            ("raw, whole values then none", header(2, depth=32, descriptor=0x28, **big) + bytes(12), "EOF"),
            ("raw, a value cut short", header(2, depth=32, descriptor=0x28, **big) + bytes(13), "unexpected EOF"),
            ("grey, data run out", header(3, depth=8, descriptor=0x20, **big) + bytes(10), "EOF"),
            ("run-length, packets run out",
             header(10, depth=32, descriptor=0x28, **big) + (b"\xff" + bytes(4)) * 3, "EOF"),
            ("run-length, a run value cut short",
             header(10, depth=32, descriptor=0x28, **big) + b"\xff" + bytes(4) + b"\xff\x01\x02", "unexpected EOF"),
            ("colour-mapped, an index out of range",
             header(1, depth=8, descriptor=0x20, cmap=(1, 0, 2, 24), **big) + bytes(6) +
             b"\x00\x01\x05" + bytes(8), "tga: palette index out of range"),
        ]
        for what, data, text in cases:
            with self.subTest(what):
                self.put("big.tga", data)
                self.expect_small(["-i", "big.tga", "-m", "1"], 2, "decoded: big.tga\n",
                                  "panic: " + text + "\n\n")

    def test_run_length_data_past_the_image_is_cut(self):
        a, b, c = (10, 20, 30, 255), (40, 50, 60, 255), (70, 80, 90, 255)
        bgra = lambda p: bytes([p[2], p[1], p[0], p[3]])
        cases = [
            # One run of 128 for 6 pixels: the image takes 6, the rest is dropped.
            ("a run longer than the image", b"\xff" + bgra(a), [a] * 6),
            # A raw packet of 128 values, of which the file holds only the 6
            # that the image takes: the others are never read.
            ("a raw packet longer than the image", b"\x7f" + bgra(a) * 3 + bgra(b) * 3,
             [a] * 3 + [b] * 3),
            # A run across the row end, then a raw packet that the image cuts.
            ("packets across the row end", b"\x83" + bgra(a) + b"\x02" + bgra(b) + bgra(c),
             [a] * 3 + [a, b, c]),
        ]
        for what, packets, pixels in cases:
            with self.subTest(what):
                data = header(10, 3, 2, 32, 0x28) + packets
                data += bytes(max(0, 26 - len(data)))  # the footer check wants 26 bytes
                self.put("f.tga", data)
                self.expect(["-i", "f.tga", "-m", "1", "-o", "o.png%.0d"], 0,
                            "decoded: f.tga\nencoded: o.png\n")
                with open(os.path.join(self.dir, "o.png"), "rb") as fh:
                    self.assertEqual(read_png(fh.read()), (3, 2, 2, pixels))

    def test_parts_longer_than_the_file(self):
        cases = [
            ("colour map cut short",
             header(1, 2, 2, 8, 0x20, cmap=(1, 0, 300, 24)) + bytes(20), "unexpected EOF"),
            ("colour map starting at the end",
             header(1, 2, 2, 8, 0x20, cmap=(1, 0, 300, 24), id_length=8) + bytes(8), "EOF"),
            # Present in a true-colour image, the map is skipped; the pixels
            # that would follow it are missing.
            ("colour map of a true-colour image",
             header(2, 2, 2, 32, 0x28, cmap=(1, 0, 1000, 32)) + bytes(40), "EOF"),
            ("image ID, true-colour", header(2, 2, 2, 32, 0x28, id_length=255) + bytes(22), "EOF"),
            ("image ID, colour-mapped",
             header(1, 2, 2, 8, 0x20, cmap=(1, 0, 2, 24), id_length=255) + bytes(22), "EOF"),
        ]
        for what, data, text in cases:
            with self.subTest(what):
                self.put("f.tga", data)
                self.expect_small(["-i", "f.tga", "-m", "1"], 2, "decoded: f.tga\n",
                                  "panic: " + text + "\n\n")

    def test_extension_offset_at_or_past_the_end(self):
        body = tga(1, 1) + bytes(500)  # room for an offset that reaches the end
        size = len(body) + 26
        for offset in (0xFFFFFFFF, 0x80000000, size - 494):
            with self.subTest(offset=offset):
                self.put("f.tga", body + footer(offset))
                # Refused by the header read, before the "decoded: " line.
                self.expect_small(["-i", "f.tga", "-m", "1"], 2, "", "panic: EOF\n\n")
        # The last byte of the file is the attributes type: read, and 0 means
        # no alpha.
        self.put("f.tga", body + footer(size - 495))
        self.expect(["-i", "f.tga", "-m", "1", "-o", "o.png%.0d"], 0,
                    "decoded: f.tga\nencoded: o.png\n")

    def test_special_files_as_inputs(self):
        # A FIFO without a writer reads as empty at once instead of holding
        # the run in open(2); with a writer it is read like a file.
        os.mkfifo(os.path.join(self.dir, "fifo.tga"))
        self.expect_small(["-i", "fifo.tga", "-m", "1"], 2, "", "panic: EOF\n\n")
        self.expect_small(["-i", "*.tga", "-m", "1"], 2, "", "panic: EOF\n\n")
        os.remove(os.path.join(self.dir, "fifo.tga"))

        os.mkdir(os.path.join(self.dir, "dir.tga"))
        self.expect_small(["-i", "dir.tga", "-m", "1"], 2, "",
                          "panic: read dir.tga: is a directory\n\n")
        os.rmdir(os.path.join(self.dir, "dir.tga"))

        self.expect_small(["-i", "/dev/null", "-m", "1"], 2, "", "panic: EOF\n\n")

        os.symlink("loop.tga", os.path.join(self.dir, "loop.tga"))
        self.expect_small(["-i", "*.tga", "-m", "1"], 2, "",
                          "panic: open loop.tga: too many levels of symbolic links\n\n")
        os.remove(os.path.join(self.dir, "loop.tga"))

        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.bind(os.path.join(self.dir, "sock.tga"))
            self.expect_small(["-i", "sock.tga", "-m", "1"], 2, "",
                              "panic: open sock.tga: no such device or address\n\n")
        finally:
            sock.close()

    def test_absurd_merge_and_overlap(self):
        for n in range(3):
            self.put("f%d.tga" % n, tga(2, 2))
        decoded = "decoded: f0.tga\ndecoded: f1.tga\ndecoded: f2.tga\n"
        too_few = "no (or not enough) input files found"
        cases = [
            # merge + 2 * overlap is exactly the largest 64-bit value.
            (["-m", "1", "-b", "4611686018427387903"], 0, decoded, ""),
            # ... and one above it.
            (["-m", "2", "-b", "4611686018427387903"], 0, decoded, ""),
            (["-m", "3", "-b", INT64_MAX], 0, decoded, ""),
            (["-m", "0x7fffffffffffffff", "-b", "0x3fffffffffffffff"], 3, "", too_few),
            (["-m", "-9223372036854775808"], 2, "", "Usage of "),
            (["-m", "1", "-b", "-9223372036854775808"], 2, "", "Usage of "),
            (["-m", "-9223372036854775809"], 2, "",
             "invalid value \"-9223372036854775809\" for flag -m: integer: parsing "
             "\"-9223372036854775809\": value out of range\n"),
            (["-m", "1", "-b", "99999999999999999999999999999999"], 2, "",
             "invalid value \"99999999999999999999999999999999\" for flag -b: integer: parsing "
             "\"99999999999999999999999999999999\": value out of range\n"),
        ]
        for args, status, stdout, stderr_start in cases:
            with self.subTest(args=args):
                self.expect_small(["-i", "f?.tga", *args], status, stdout, stderr_start)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f0.tga", "f1.tga", "f2.tga"])

    def test_deeply_nested_pattern(self):
        # Each "*/" is a level of directories to list; tens of thousands of
        # them once overflowed the stack and held gigabytes of pattern copies.
        self.put("a/b/f.tga", tga(1, 1))
        self.expect_small(["-i", "*/" * 50000 + "f.tga", "-m", "1"], 3, "",
                          "no (or not enough) input files found")
        self.expect_small(["-i", "*/*/f.tga", "-m", "2"], 3, "",
                          "no (or not enough) input files found")


class Faults(HostileCase):
    def setUp(self):
        super().setUp()
        self.put("f0.tga", tga(2, 2, (10, 20, 30, 255)))
        self.put("f1.tga", tga(2, 2, (40, 50, 60, 255)))

    def assert_first_output_intact(self, path):
        with open(os.path.join(self.dir, path), "rb") as fh:
            self.assertEqual(read_png(fh.read()), (2, 2, 2, [(10, 20, 30, 255)] * 4))

    @unittest.skipUnless(os.access("/dev/full", os.W_OK), "no writable /dev/full")
    def test_full_disk_while_writing(self):
        # The second output goes to a device that is always full.
        os.symlink("/dev/full", os.path.join(self.dir, "o1.png"))
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "o%d.png"],
                          "write o1.png: no space left on device",
                          "decoded: f0.tga\nencoded: o0.png\ndecoded: f1.tga\n")
        self.assert_first_output_intact("o0.png")

    def test_input_gone_between_listing_and_loading(self):
        # A dangling link is listed (it exists) and then cannot be opened:
        # what a file deleted after the listing looks like to the run.
        os.symlink("deleted.tga", os.path.join(self.dir, "f2.tga"))
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "o%d.png"],
                          "open f2.tga: no such file or directory",
                          "decoded: f0.tga\nencoded: o0.png\ndecoded: f1.tga\nencoded: o1.png\n")
        self.assert_first_output_intact("o0.png")

    def test_output_folder_missing(self):
        os.mkdir(os.path.join(self.dir, "d0"))
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "d%d/o.png"],
                          "open d1/o.png: no such file or directory",
                          "decoded: f0.tga\nencoded: d0/o.png\ndecoded: f1.tga\n")
        self.assert_first_output_intact("d0/o.png")

    def test_output_name_too_long(self):
        name = "0" * 300 + ".png"
        self.expect_abort(["-i", "f*.tga", "-m", "1", "-o", "%0300d.png"],
                          "open " + name + ": file name too long", "decoded: f0.tga\n")


class ReadAhead(HostileCase):
    """The next input is loaded while the step before it composites; what
    the run shows must be what loading it at its turn shows."""

    def outcome_of(self, content):
        """(status, stdout, first line of stderr) of a run on content alone,
        named p.tga: what any run shows when it reads these bytes."""
        self.put("p.tga", content)
        code, out, err = self.run_tool("-i", "p.tga", "-m", "1", "-o", "q%d.png")
        os.remove(os.path.join(self.dir, "p.tga"))
        for name in os.listdir(self.dir):
            if name.startswith("q"):
                os.remove(os.path.join(self.dir, name))
        return code, out, err.split("\n")[0]

    def test_an_output_that_is_a_later_input_is_read_as_written(self):
        # a.tga makes o0.png, which is also b.tga: the run must read b.tga
        # as the PNG just written, not as the frame it was before. Frames of
        # 2 MiB and more are read in parts on every thread.
        for width, height in ((2, 2), (1024, 600)):
            for how in ("same path", "hard link", "symbolic link"):
                with self.subTest(width=width, how=how):
                    for name in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, name))
                    self.put("a.tga", tga(width, height, (10, 20, 30, 255)))
                    self.put("b.tga", tga(width, height, (40, 50, 60, 255)))
                    self.put("c.tga", tga(width, height, (70, 80, 90, 255)))
                    # "%.0d" writes nothing for output 0.
                    mask = "b.tga%.0d" if how == "same path" else "o%d.png"
                    if how == "hard link":
                        os.link(os.path.join(self.dir, "b.tga"), os.path.join(self.dir, "o0.png"))
                    elif how == "symbolic link":
                        os.symlink("b.tga", os.path.join(self.dir, "o0.png"))
                    output = "b.tga" if how == "same path" else "o0.png"
                    code, out, err = self.run_tool("-i", "[abc].tga", "-m", "1", "-o", mask)
                    with open(os.path.join(self.dir, "b.tga"), "rb") as fh:
                        written = fh.read()
                    self.assertEqual(read_png(written)[:2], (width, height))
                    status, lines, first = self.outcome_of(written)
                    self.assertEqual(status, 2, "a PNG is no TGA")
                    self.assertEqual(
                        (code, out, err.split("\n")[0]),
                        (status, "decoded: a.tga\nencoded: %s\n" % output +
                         lines.replace("p.tga", "b.tga"), first.replace("p.tga", "b.tga")))

    def test_an_input_an_output_creates_is_read_as_written(self):
        # f5.tga leads to o1.png, which is not there until the run creates
        # it, as f5 is loaded (-m 2: o1 falls due at f4; f5 is loaded while
        # o1 is created): the run must read the PNG, as one step after the
        # other would, not report f5 missing. Which comes first varies, so
        # the run is made several times.
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                for n in range(5):
                    self.put("f%d.tga" % n, tga(2, 2, (10 * n, 20, 30, 255)))
                os.symlink("o1.png", os.path.join(self.dir, "f5.tga"))
                code, out, err = self.run_tool("-i", "f*.tga", "-m", "2", "-o", "o%d.png")
                with open(os.path.join(self.dir, "o1.png"), "rb") as fh:
                    written = fh.read()
                status, lines, first = self.outcome_of(written)
                self.assertEqual(status, 2, "a PNG is no TGA")
                self.assertEqual(
                    (code, out, err.split("\n")[0]),
                    (status,
                     "decoded: f0.tga\ndecoded: f1.tga\ndecoded: f2.tga\nencoded: o0.png\n"
                     "decoded: f3.tga\ndecoded: f4.tga\nencoded: o1.png\n" +
                     lines.replace("p.tga", "f5.tga"), first.replace("p.tga", "f5.tga")))

    def test_an_output_over_an_input_it_takes_is_written_after_it_is_read(self):
        # With -m 1 output 0 is made of a.tga alone and written over it: by
        # the same path or a hard link, and with frames read in parts.
        for width, height in ((2, 2), (1024, 600)):
            for how in ("same path", "hard link"):
                with self.subTest(width=width, how=how):
                    for name in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, name))
                    frames = [tga(width, height, (10 * k, 20, 30, 255)) for k in range(3)]
                    for name, frame in zip("abc", frames):
                        self.put(name + ".tga", frame)
                    self.put("r.tga", frames[0])
                    code, out, err = self.run_tool("-i", "r.tga", "-m", "1", "-o", "r%d.png")
                    self.assertEqual(code, 0, err)
                    with open(os.path.join(self.dir, "r0.png"), "rb") as fh:
                        expected = fh.read()
                    if how == "hard link":
                        os.link(os.path.join(self.dir, "a.tga"), os.path.join(self.dir, "o0.png"))
                    mask = "a.tga%.0d" if how == "same path" else "o%d.png"
                    code, out, err = self.run_tool("-i", "[abc].tga", "-m", "1", "-o", mask)
                    self.assertEqual((code, err), (0, ""))
                    first = "a.tga" if how == "same path" else "o0.png"
                    self.assertTrue(out.startswith("decoded: a.tga\nencoded: %s\n" % first), out)
                    with open(os.path.join(self.dir, "a.tga"), "rb") as fh:
                        self.assertEqual(fh.read(), expected)

    def test_a_failing_next_input_fails_at_its_turn(self):
        # Small frames, and frames of 2 MiB and more, whose pixel data are
        # read as they are laid on.
        for width, height in ((2, 2), (1024, 600)):
            with self.subTest(width=width):
                self.check_failing_next_input(width, height)

    def check_failing_next_input(self, width, height):
        cut = tga(width, height)[:-3]  # pixel data cut short: refused after its line
        bad_type = bytearray(tga(width, height))
        bad_type[2] = 0  # refused before its line
        cases = [
            ("directory", None, 2, "", "panic: read f2.tga: is a directory"),
            ("header", bytes(bad_type), 2, "", "panic: tga: unknown image type 0"),
            ("pixel data", cut, 2, "decoded: f2.tga\n", "panic: unexpected EOF"),
            ("frame size", tga(width, height + 1), 4, "decoded: f2.tga\n",
             "incorrect frame size\n"),
        ]
        # With -m 1 the next input (f2) is loaded beside writing an output;
        # with -m 2 (outputs from inputs 1-2 and 3-4) the next input (f4) is
        # loaded beside laying f3 on, with no output written.
        runs = {"1": ("f2.tga",
                      "decoded: f0.tga\nencoded: o0.png\ndecoded: f1.tga\nencoded: o1.png\n"),
                "2": ("f4.tga",
                      "decoded: f0.tga\ndecoded: f1.tga\ndecoded: f2.tga\nencoded: o0.png\n"
                      "decoded: f3.tga\n")}
        for what, content, status, line, stderr in cases:
            for merge, (bad, before) in runs.items():
                with self.subTest(what=what, merge=merge):
                    for name in os.listdir(self.dir):
                        path = os.path.join(self.dir, name)
                        os.rmdir(path) if os.path.isdir(path) else os.remove(path)
                    for n in range(6):
                        self.put("f%d.tga" % n, tga(width, height))
                    os.remove(os.path.join(self.dir, bad))
                    if content is None:
                        os.mkdir(os.path.join(self.dir, bad))
                    else:
                        self.put(bad, content)
                    self.expect_small(["-i", "f*.tga", "-m", merge, "-o", "o%d.png"], status,
                                      before + line.replace("f2.tga", bad),
                                      stderr.replace("f2.tga", bad), width * height < 100)
                    with open(os.path.join(self.dir, "o0.png"), "rb") as fh:
                        self.assertEqual(read_png(fh.read())[:2], (width, height))


    def test_an_abort_with_the_next_input_loading_ends_the_run_alone(self):
        # -m 2 -b 1 writes o0 at f4 and o1 at f6; o1 cannot be created (a
        # directory stands there) while o0 may still be written and f7 is
        # loaded beside. The abort must end the run cleanly every time: its
        # status and text, nothing after it, and (in the sanitizer builds)
        # no report of a thread touching what the end of the process took.
        for n in range(10):
            self.put("f%d.tga" % n, tga(64, 48, (10 * n, 20, 30, 200)))
        os.mkdir(os.path.join(self.dir, "o1.png"))
        lines = "".join("decoded: f%d.tga\n" % n for n in range(5)) + "encoded: o0.png\n" + \
            "decoded: f5.tga\ndecoded: f6.tga\n"
        for attempt in range(200):
            code, out, err = self.run_tool("-i", "f*.tga", "-m", "2", "-b", "1", "-o", "o%d.png")
            self.assertEqual((code, out), (2, lines), (attempt, err[:2000]))
            self.assertTrue(err.startswith("panic: open o1.png: is a directory\n\n"),
                            (attempt, err[:2000]))
            for report in ("Sanitizer", "runtime error", "terminate called"):
                self.assertNotIn(report, err, attempt)


def has_end_chunk(data):
    """Whether data holds a PNG end chunk (length 0, "IEND", its CRC): what
    tells a reader that a file is complete."""
    return b"\x00\x00\x00\x00IEND\xaeB`\x82" in data


@unittest.skipUnless(os.environ.get("FM_FAIL_WRITE"), "no write-failing shim (sanitizer builds)")
class WriteFailures(HostileCase):
    """Writes to the outputs failing one after the other (fail_write.cpp,
    preloaded): with an error, or part way through as a full disk does, over
    old files shorter than, as long as and longer than the outputs and over
    none. A failed output holds a prefix of its bytes, no old byte and no
    hole; those before it are whole and those after it untouched."""

    def run_failing(self, at, how):
        """(status, stdout, stderr, writes made: known only when the
        program ends by itself, not through the abort)."""
        count_path = os.path.join(self.dir, ".count")
        env = dict(os.environ, LD_PRELOAD=os.environ["FM_FAIL_WRITE"], FM_FAIL_COUNT=count_path)
        if at is not None:
            env.update(FM_FAIL_WRITE_AT=str(at), FM_FAIL_WRITE_HOW=how)
        p = subprocess.run([run_e2e.BINARY, "-i", "f*.tga", "-m", "1", "-o", "o%d.png"],
                           cwd=self.dir, env=env, capture_output=True, timeout=60)
        count = None
        if os.path.exists(count_path):
            with open(count_path) as fh:
                count = int(fh.read() or 0)
            os.remove(count_path)
        return (p.returncode, p.stdout.decode("utf-8", "replace"),
                p.stderr.decode("utf-8", "replace"), count)

    def outputs(self):
        found = {}
        for name in os.listdir(self.dir):
            if name.endswith(".png"):
                with open(os.path.join(self.dir, name), "rb") as fh:
                    found[name] = fh.read()
        return found

    def test_a_failed_output_is_a_prefix_of_its_bytes(self):
        # 1024 x 600 with alpha: about 2.4 MB an output, written in pieces.
        def frames(height, shade):
            for name in os.listdir(self.dir):
                os.remove(os.path.join(self.dir, name))
            for n in range(3):
                self.put("f%d.tga" % n, tga(1024, height, (shade + 40 * n, 20, 30, 200)))
        olds = {"no old files": None}
        for what, height in (("shorter", 300), ("as long", 600), ("longer", 1200)):
            frames(height, 5)
            self.assertEqual(self.run_failing(None, None)[0], 0)
            olds[what] = self.outputs()
        frames(600, 10)
        status, clean_out, _, _ = self.run_failing(None, None)
        self.assertEqual(status, 0)
        clean = self.outputs()
        texts = {"eio": "input/output error", "enospc": "no space left on device",
                 "short": "no space left on device"}
        def put_old(old):
            for name in [n for n in os.listdir(self.dir) if n.endswith(".png")]:
                os.remove(os.path.join(self.dir, name))
            for name, data in (old or {}).items():
                self.put(name, data)
        for what, old in olds.items():
            put_old(old)
            status, _, _, count = self.run_failing(None, None)
            self.assertEqual(status, 0)
            self.assertGreater(count, 6, "outputs in pieces")
            for how, text in texts.items():
                for at in range(count):
                    put_old(old)
                    status, out, err, _ = self.run_failing(at, how)
                    case = (what, how, at, err[:300])
                    written = self.outputs()
                    if status == 0:
                        # The write that failed made the old end zeros: the
                        # file was cut whole instead, as a new file is.
                        self.assertEqual((out, written), (clean_out, clean), case)
                        continue
                    self.assertEqual(status, 2, case)
                    failed = err[len("panic: write "):].split(":")[0]
                    self.assertTrue(err.startswith("panic: write %s: %s\n\n" % (failed, text)),
                                    case)
                    self.assertEqual(out, clean_out[:clean_out.index("encoded: " + failed)], case)
                    for name, data in clean.items():
                        if name < failed:
                            self.assertEqual(written[name], data, (name,) + case)
                        elif name == failed:
                            self.assertLess(len(written[name]), len(data), case)
                            self.assertEqual(written[name], data[:len(written[name])], case)
                        else:
                            self.assertEqual(written.get(name), (old or {}).get(name),
                                             (name,) + case)


class Killed(HostileCase):
    """Runs killed (SIGKILL: nothing of the program runs after it) at many
    moments while they write over the outputs of an earlier run of the same
    frame size, so laid out chunk for chunk as the new ones: no output may
    look complete, with its end chunk, without being exactly right (or the
    old file, untouched)."""

    def test_no_killed_output_looks_complete_unless_it_is(self):
        def frames(shade):
            for n in range(4):
                self.put("f%d.tga" % n, tga(1280, 720, (shade + 30 * n, 20, 30, 200)))
        args = [run_e2e.BINARY, "-i", "f*.tga", "-m", "1", "-o", "o%d.png"]
        names = ["o%d.png" % n for n in range(4)]

        def outputs():
            found = {}
            for name in names:
                path = os.path.join(self.dir, name)
                if os.path.exists(path):
                    with open(path, "rb") as fh:
                        found[name] = fh.read()
            return found
        frames(0)
        started = time.monotonic()
        self.assertEqual(subprocess.run(args, cwd=self.dir, capture_output=True).returncode, 0)
        took = time.monotonic() - started
        old = outputs()
        frames(7)
        self.assertEqual(subprocess.run(args, cwd=self.dir, capture_output=True).returncode, 0)
        new = outputs()
        rng = random.Random(39)
        complete = 0
        for attempt in range(40):
            for name, data in old.items():
                self.put(name, data)
            p = subprocess.Popen(args, cwd=self.dir, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, took * 1.2))
            p.send_signal(signal.SIGKILL)
            p.wait()
            for name, data in outputs().items():
                if has_end_chunk(data) and data != old[name]:
                    self.assertEqual(data, new[name], (attempt, name, len(data)))
                    complete += 1
        self.assertGreater(complete, 0, "no run got as far as an output")


@unittest.skipIf(os.environ.get("FM_E2E_SANITIZED"),
                 "sanitizer runtimes reserve more address space than the limits allow")
class Memory(HostileCase):
    """Runs under an address-space limit: memory that cannot be had ends the
    run through the abort, with the outputs written before it kept."""

    def run_limited(self, limit_mib, *args):
        def limit():
            size = limit_mib << 20
            resource.setrlimit(resource.RLIMIT_AS, (size, size))
        p = subprocess.run([run_e2e.BINARY, *args], cwd=self.dir, capture_output=True,
                           preexec_fn=limit, timeout=60)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def expect_out_of_memory(self, limit_mib, args, stdout):
        code, out, err = self.run_limited(limit_mib, *args)
        self.assertEqual((code, out), (2, stdout), err[:300])
        self.assertTrue(err.startswith("panic: out of memory\n\n"), err[:300])
        self.assertGreater(len(err), len("panic: out of memory\n\n"), "no stack trace")

    def test_frames_too_large_for_the_memory(self):
        # Each 4096 x 4096 frame takes 64 MiB as pixels but little as runs.
        for n in range(5):
            self.put("g%d.tga" % n, rle_frame(4096, 4096, (10 * n, 20, 30, 255)))
        # Not even one frame's worth: the first load or blend fails.
        self.expect_out_of_memory(48, ["-i", "g*.tga", "-m", "1", "-o", "o%d.png"],
                                  "decoded: g0.tga\n")
        # Room for two frames, while a window of three needs three at once.
        self.expect_out_of_memory(160, ["-i", "g*.tga", "-m", "1", "-b", "1", "-o", "o%d.png"],
                                  "decoded: g0.tga\ndecoded: g1.tga\ndecoded: g2.tga\n")
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".png")], [])

    def test_an_input_larger_than_the_memory_keeps_earlier_outputs(self):
        # An endless input (a link to /dev/zero) after two good frames: its
        # content can never be held.
        self.put("f0.tga", tga(2, 2, (10, 20, 30, 255)))
        self.put("f1.tga", tga(2, 2, (40, 50, 60, 255)))
        os.symlink("/dev/zero", os.path.join(self.dir, "f2.tga"))
        self.expect_out_of_memory(64, ["-i", "f*.tga", "-m", "1", "-o", "o%d.png"],
                                  "decoded: f0.tga\nencoded: o0.png\ndecoded: f1.tga\n"
                                  "encoded: o1.png\n")
        for n, colour in ((0, (10, 20, 30, 255)), (1, (40, 50, 60, 255))):
            with open(os.path.join(self.dir, "o%d.png" % n), "rb") as fh:
                self.assertEqual(read_png(fh.read()), (2, 2, 2, [colour] * 4))


@unittest.skipUnless(os.environ.get("FM_FAIL_MALLOC"), "no allocation shim (sanitizer builds)")
class MallocFailures(HostileCase):
    """The program with the C library's allocations failing (fail_malloc.cpp,
    preloaded), each one alone and every one from each on, on whichever
    thread it comes: over a run that lists three folders, and over one of
    large frames whose outputs are written in pieces by every thread beside
    the next steps. It ends through the abort with "out of memory", its
    lines those of the clean run so far and the outputs it reported intact,
    or, where it could do without that memory, as the clean run does."""

    def run_failing(self, at, onward, args):
        """(status, stdout, stderr, allocations made, {output: bytes})."""
        count_path = os.path.join(self.dir, ".count")
        env = dict(os.environ, LD_PRELOAD=os.environ["FM_FAIL_MALLOC"], FM_FAIL_COUNT=count_path)
        if at is not None:
            env.update(FM_FAIL_AT=str(at), FM_FAIL_ONWARD="1" if onward else "0")
        for name in os.listdir(self.dir):
            if name.endswith(".png") or name == ".count":
                os.remove(os.path.join(self.dir, name))
        p = subprocess.run([run_e2e.BINARY, *args, "-o", "o%d.png"],
                           cwd=self.dir, env=env, capture_output=True, timeout=60)
        count = 0
        if os.path.exists(count_path):
            with open(count_path) as fh:
                count = int(fh.read() or 0)
        outputs = {}
        for name in os.listdir(self.dir):
            if name.endswith(".png"):
                with open(os.path.join(self.dir, name), "rb") as fh:
                    outputs[name] = fh.read()
        return (p.returncode, p.stdout.decode("utf-8", "replace"),
                p.stderr.decode("utf-8", "replace"), count, outputs)

    def test_every_allocation_failing(self):
        for d in range(3):
            for i in range(2):
                self.put("in/d%d/f%d.tga" % (d, i), tga(3, 2, (10 * d, 20 * i, 30, 255)))
        self.check_every_allocation_failing(["-i", "in/d*/f*.tga", "-m", "2"], 2)

    def test_every_allocation_failing_with_outputs_in_pieces(self):
        for i in range(3):
            self.put("f%d.tga" % i, tga(1024, 600, (40 * i, 20, 30, 200)))
        self.check_every_allocation_failing(["-i", "f*.tga", "-m", "1"], 3)

    def check_every_allocation_failing(self, args, outputs_made):
        status, clean_out, _, count, clean_outputs = self.run_failing(None, False, args)
        self.assertEqual(status, 0)
        self.assertEqual(len(clean_outputs), outputs_made)
        for onward in (False, True):
            for at in range(count):
                status, out, err, _, outputs = self.run_failing(at, onward, args)
                case = ("from" if onward else "at", at, status, err[:200])
                if onward and at == 0:
                    # With no memory from the process's first allocation
                    # on, the C++ runtime has none to throw an exception in.
                    continue
                if status == 0:
                    self.assertEqual((out, outputs), (clean_out, clean_outputs), case)
                    continue
                self.assertEqual(status, 2, case)
                self.assertTrue(err.startswith("panic: out of memory\n\nmain thread [running]:\n"),
                                case)
                if not (onward and at == 1):
                    # From the second on, the unwinder cannot be loaded: a
                    # trace without frames.
                    self.assertGreater(len(err.splitlines()), 3, case)
                self.assertEqual(out, clean_out[:len(out)], case)
                for line in out.splitlines():
                    if line.startswith("encoded: "):
                        name = line[len("encoded: "):]
                        self.assertEqual(outputs.get(name), clean_outputs[name], case)
                # One not reported holds a prefix of its bytes.
                for name, data in outputs.items():
                    self.assertEqual(data, clean_outputs[name][:len(data)], (name,) + case)


def main():
    run_e2e.BINARY = os.path.abspath(sys.argv[1])
    names = sys.argv[2:]
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = (unittest.TestSuite(loader.loadTestsFromName(n, module) for n in names)
             if names else unittest.TestSuite([loader.loadTestsFromTestCase(Hostile),
                                               loader.loadTestsFromTestCase(Faults),
                                               loader.loadTestsFromTestCase(ReadAhead),
                                               loader.loadTestsFromTestCase(Memory)]))
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
