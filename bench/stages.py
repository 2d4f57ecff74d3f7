#!/usr/bin/env python3
"""Where a benchmark job's time goes, and how near the I/O floor it could get.

    python3 bench/stages.py [--rounds N] [JOB ...]      (JOB: hd, uhd, grain, small, long)

Run bash bench/run.sh once first: it builds build/bench and makes the inputs
under build/bench-data. For each job, framemerge and the I/O floor are run in
interleaved rounds (median wall and CPU time over all threads), then
between the rounds framemerge runs again under `perf record`, whose samples
are put into stages by the function they fall in:

  read      the system's copy of the inputs and its page-cache lookups
  decode    the TGA packet walk and row decode
  blend     compositing onto the partial blends
  convert   un-premultiplying and the rows' byte order for PNG
  checksum  CRC-32 and Adler-32
  write     the system's copy of the outputs and the file system's work
  lock      spinning on the output file's lock in the system
  fresh     the system zeroing fresh memory
  system    the rest of the system's time (the virtual machine's included)
  other     everything else: the run's own bookkeeping, start-up, waits

Each stage's CPU time is its share of the samples times framemerge's CPU
time. The last columns estimate what no schedule of the same work could
beat: the floor's wall time plus the pixel work (decode, blend, convert,
checksum) spread over every processor, as if the reads and writes cost no
more than the floor's and overlapped the pixel work perfectly.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no cache of bench.py left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import JOBS  # noqa: E402

STAGES = [
    ("blend", r"overMany|compositeLanes|overOpaqueSamples|compositeRow|blendSample"),
    ("convert", r"toStraight|fromBgr|bgrToRgb|::opaque|StoredBgr|PngEncoder::Encoding::convert"),
    ("checksum", r"(?i)crc|adler|::extend|vpclmul"),
    ("decode", r"Decoder|walkFrom|EarlyWalk|rawRows|packets|TgaFrame::"),
    ("lock", r"rwsem_spin|osq_lock|rwsem_down"),
    ("fresh", r"clear_page|folio_zero"),
    ("read", r"_copy_to_iter|copy_page_to_iter|filemap_read|filemap_get|ext4_file_read"),
    ("write", r"copy_folio_from_iter|generic_perform_write|ext4_|block_|_folio|filemap_add"),
]
PIXEL_STAGES = ("decode", "blend", "convert", "checksum")
ORDER = ["read", "decode", "blend", "convert", "checksum", "write", "lock", "fresh", "system",
         "other"]


def stage_of(symbol, kernel):
    # The pixel work is the program's own; the system's stages are the
    # system's (whose file systems have checksums of their own).
    for stage, pattern in STAGES:
        if (stage in PIXEL_STAGES) != kernel and re.search(pattern, symbol):
            return stage
    return "system" if kernel else "other"


def timed(cmd):
    """Wall and CPU (all threads, user and system) milliseconds of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000


def record(cmd, data):
    """One run of cmd under perf record, into data."""
    subprocess.run(["perf", "record", "-q", "-F", "10000", "-o", str(data), "--"] + cmd,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shares(recorded):
    """The share of the samples of the runs recorded in each stage."""
    totals = {}
    for data in recorded:
        report = subprocess.run(["perf", "report", "-i", str(data), "--no-children", "--sort",
                                 "sym", "-q", "-g", "none"],
                                check=True, capture_output=True, text=True).stdout
        for line in report.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+\[(.)\]\s+(.*)", line)
            if m:
                stage = stage_of(m.group(3), m.group(2) == "k")
                totals[stage] = totals.get(stage, 0.0) + float(m.group(1))
    whole = sum(totals.values()) or 1.0
    return {stage: share / whole for stage, share in totals.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = Path(__file__).resolve().parent.parent
    parser.add_argument("--build", type=Path, default=root / "build/bench")
    parser.add_argument("--data", type=Path, default=root / "build/bench-data")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("jobs", nargs="*")
    args = parser.parse_args()
    framemerge = args.build / "src/app/framemerge"
    floor = args.build / "bench/io_floor"
    if not framemerge.exists() or not floor.exists():
        sys.exit(f"stages: no {framemerge} or {floor}: run bash bench/run.sh first")
    have_perf = shutil.which("perf") is not None
    if not have_perf:
        print("stages: perf is not installed (Debian's linux-perf): wall and CPU time only")
    processors = os.cpu_count() or 1
    keys = [job[1] for job in JOBS]
    for wanted in args.jobs:
        if wanted not in keys:
            sys.exit(f"stages: no job {wanted}: one of {', '.join(keys)}")

    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        if have_perf:
            # The split needs the system's samples as well as the program's:
            # unprivileged, perf gets them only below paranoia level 2.
            try:
                paranoid = int(Path("/proc/sys/kernel/perf_event_paranoid").read_text())
                record(["true"], scratch / "probe.data")
            except (OSError, ValueError, subprocess.CalledProcessError):
                paranoid = 3
            if os.geteuid() != 0 and paranoid >= 2:
                print("stages: perf cannot see the system's samples here (as root, or with "
                      "kernel.perf_event_paranoid below 2, it can): wall and CPU time only")
                have_perf = False
        for name, key, _kind, _count, _w, _h, merge, overlap in JOBS:
            if args.jobs and key not in args.jobs:
                continue
            job = args.data / key
            inputs = sorted((job / "in").glob("frame*.tga"))
            sizes = job / "sizes.txt"
            if not inputs or not sizes.exists():
                sys.exit(f"stages: no inputs under {job}: run bash bench/run.sh first")
            out = scratch / key
            out.mkdir()
            fm_cmd = [str(framemerge), "-i", str(job / "in/frame*.tga"), "-m", str(merge), "-b",
                      str(overlap), "-o", str(out / "m%04d.png")]
            floor_out = scratch / (key + "-floor")
            floor_out.mkdir()
            floor_cmd = [str(floor), str(sizes), str(floor_out)] + [str(p) for p in inputs]
            timed(fm_cmd)  # the page cache warm, the outputs there to be written over
            timed(floor_cmd)
            # The runs perf records go between the timed ones, so that
            # the shares and the times come from the same spell of a
            # machine whose speed drifts.
            times = {"fm": [], "floor": []}
            recorded = []
            for r in range(args.rounds):
                pair = [("fm", fm_cmd), ("floor", floor_cmd)]
                for label, cmd in pair if r % 2 == 0 else reversed(pair):
                    times[label].append(timed(cmd))
                if have_perf:
                    recorded.append(scratch / f"{key}-{r}.data")
                    record(fm_cmd, recorded[-1])
            fm_wall = statistics.median(t[0] for t in times["fm"])
            fm_cpu = statistics.median(t[1] for t in times["fm"])
            floor_wall = statistics.median(t[0] for t in times["floor"])
            floor_cpu = statistics.median(t[1] for t in times["floor"])
            split = shares(recorded) if have_perf else {}
            rows.append((name, fm_wall, fm_cpu, floor_wall, floor_cpu, split))

    print(f"{args.rounds} interleaved rounds, median ms; {processors} processors.")
    print()
    head = "| job | framemerge wall / CPU | floor wall / CPU | x floor |"
    rule = "| --- | ---: | ---: | ---: |"
    if have_perf:
        head += " " + " | ".join(ORDER) + " | pixel work | at best x floor |"
        rule += " ---: |" * (len(ORDER) + 2)
    print(head)
    print(rule)
    for name, fm_wall, fm_cpu, floor_wall, floor_cpu, split in rows:
        line = (f"| {name} | {fm_wall:.1f} / {fm_cpu:.1f} | {floor_wall:.1f} / {floor_cpu:.1f} | "
                f"{fm_wall / floor_wall:.2f} |")
        if have_perf:
            line += " " + " | ".join(f"{split.get(s, 0.0) * fm_cpu:.1f}" for s in ORDER)
            pixel = sum(split.get(s, 0.0) for s in PIXEL_STAGES) * fm_cpu
            best = (floor_wall + pixel / processors) / floor_wall
            line += f" | {pixel:.1f} | {best:.2f} |"
        print(line)
    if have_perf:
        print()
        print("Stages in CPU ms (framemerge's CPU time split by perf's samples). At best: the "
              "floor's wall time plus the pixel work over every processor, against the floor.")


if __name__ == "__main__":
    main()
