#!/usr/bin/env python3
"""Times the benchmark jobs; run through bench/run.sh, which builds first.

For each job: framemerge, the I/O floor (io_floor: read every input, write
the outputs' byte counts, nothing else) and the peers that are installed
(ffmpeg's temporal mix, ImageMagick's flatten per window) are timed by
hyperfine, one run of each command per round, rounds interleaving the
commands. The median of the rounds is reported, with peak resident memory
from GNU time. The framemerge outputs are also checked byte for byte against
the reference build (the scalar kernels on one thread).
"""
import argparse
import filecmp
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

# name, generator kind, frames, width, height, merge, overlap
JOBS = [
    ("1080p 32-bit raw, -m 3 -b 1", "hd", "raw32", 24, 1920, 1080, 3, 1),
    ("2160p 24-bit RLE, -m 4 -b 2", "uhd", "rle24", 20, 3840, 2160, 4, 2),
    ("2160p 24-bit RLE nearly incompressible, -m 4 -b 2", "grain", "grain24", 20, 3840, 2160, 4,
     2),
    ("2000 x 64x64 32-bit raw, -m 2 -b 1", "small", "raw32", 2000, 64, 64, 2, 1),
    ("1080p 32-bit raw, long window -m 10 -b 20", "long", "raw32", 90, 1920, 1080, 10, 20),
]
GENERATOR_VERSION = "1"  # bump when make_bench_frames changes its output


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def slot_alphas(window):
    return [255 - j * (255 // window) for j in range(window)]


def first_due(window, merge, overlap):
    i = window - 1
    while (i + 2 * overlap) % merge:
        i += 1
    return i


def ffmpeg_weights(window):
    """The share of each slot in the stacked blend, oldest first, as
    integers for the windows whose shares are whole numbers of a small unit
    (the 1080p job gives 24 96 180 200 125), else as decimals."""
    alphas = [a / 255 for a in slot_alphas(window)]
    shares = []
    for j, a in enumerate(alphas):
        share = a
        for later in alphas[j + 1:]:
            share *= 1 - later
        shares.append(share)
    for unit in (625,):
        scaled = [s * unit for s in shares]
        if all(abs(x - round(x)) < 1e-9 for x in scaled):
            return " ".join(str(round(x)) for x in scaled)
    return " ".join(f"{s:.6f}" for s in shares)


def imagemagick():
    for candidate in ["/usr/bin/convert", shutil.which("magick"), shutil.which("convert")]:
        if not candidate or not os.path.exists(candidate):
            continue
        try:
            version = subprocess.run([candidate, "-version"], capture_output=True, text=True,
                                     timeout=30).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        if "ImageMagick" in version:
            return candidate
    return None


def generate(build, data, key, kind, frames, width, height):
    folder = data / key / "in"
    stamp = data / key / "generated"
    want = f"{GENERATOR_VERSION} {kind} {frames} {width} {height}\n"
    if stamp.exists() and stamp.read_text() == want:
        return folder
    shutil.rmtree(data / key, ignore_errors=True)
    folder.mkdir(parents=True)
    print(f"bench: generating {key} ({frames} frames {width}x{height} {kind})", file=sys.stderr)
    run([str(build / "bench/make_bench_frames"), kind, str(folder), str(frames), str(width),
         str(height)])
    stamp.write_text(want)
    return folder


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def peak_kib(cmd, env=None):
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, capture_output=True, text=True,
                            env=env)
    if result.returncode != 0:
        raise SystemExit(f"bench: failed: {shlex.join(cmd)}\n{result.stderr}")
    return int(result.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--reference", type=Path, required=True,
                        help="a build of the scalar kernels on one thread")
    parser.add_argument("--data", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build, data = args.build.resolve(), args.data.resolve()
    framemerge = str(build / "src/app/framemerge")
    reference = str(args.reference.resolve() / "src/app/framemerge")
    ffmpeg = shutil.which("ffmpeg")
    convert = imagemagick()
    missing = [n for n, p in (("ffmpeg", ffmpeg), ("ImageMagick", convert)) if not p]
    if missing:
        print(f"bench: not installed, not timed: {', '.join(missing)} "
              "(bash scripts/setup.sh peers)", file=sys.stderr)

    rows = []
    for name, key, kind, frames, width, height, merge, overlap in JOBS:
        inputs_dir = generate(build, data, key, kind, frames, width, height)
        inputs = sorted(str(p) for p in inputs_dir.glob("frame*.tga"))
        window = merge + 2 * overlap
        job = data / key

        # The reference build (scalar kernels, one thread) once: the outputs
        # to compare with, and their sizes for the floor.
        fm_args = ["-i", str(inputs_dir / "frame*.tga"), "-m", str(merge), "-b", str(overlap)]
        scalar_out = fresh_dir(job / "scalar")
        run([reference] + fm_args + ["-o", str(scalar_out / "m%04d.png")],
            stdout=subprocess.DEVNULL)
        outputs = sorted(scalar_out.glob("m*.png"))
        sizes = job / "sizes.txt"
        sizes.write_text("".join(f"{p.stat().st_size}\n" for p in outputs))

        commands = {}
        fm_out = fresh_dir(job / "framemerge")
        commands["framemerge"] = [framemerge] + fm_args + ["-o", str(fm_out / "m%04d.png")]
        floor_out = fresh_dir(job / "floor")
        commands["I/O floor"] = [str(build / "bench/io_floor"), str(sizes), str(floor_out)] + inputs
        if ffmpeg:
            due = first_due(window, merge, overlap)
            vf = (f"tmix=frames={window}:weights='{ffmpeg_weights(window)}',"
                  f"select='gte(n\\,{due})*not(mod(n-{due}\\,{merge}))'")
            ff_out = fresh_dir(job / "ffmpeg")
            commands["ffmpeg"] = [ffmpeg, "-nostdin", "-loglevel", "error", "-y",
                                  "-start_number", "0", "-i", str(inputs_dir / "frame%04d.tga"),
                                  "-vf", vf, "-fps_mode", "passthrough", "-c:v", "png",
                                  "-pred", "none", "-compression_level", "0",
                                  str(ff_out / "f%04d.png")]
        if convert:
            im_out = fresh_dir(job / "imagemagick")
            lines = ["set -e"]
            alphas = slot_alphas(window)
            for n, last in enumerate(i for i in range(len(inputs)) if i >= window - 1 and
                                     (i + 2 * overlap) % merge == 0):
                parts = [shlex.quote(convert), "-background", "none"]
                for j in range(window):
                    parts += ["\\(", shlex.quote(inputs[last - window + 1 + j]), "-alpha", "set",
                              "-channel", "A", "-evaluate", "multiply", f"{alphas[j] / 255:.6f}",
                              "+channel", "\\)"]
                parts += ["-compose", "over", "-flatten", "-define", "png:compression-level=0",
                          shlex.quote(str(im_out / f"i{n:04d}.png"))]
                lines.append(" ".join(parts))
            script = job / "imagemagick.sh"
            script.write_text("\n".join(lines) + "\n")
            commands["ImageMagick"] = ["bash", str(script)]

        # Warm the page cache and check every command once.
        for cmd in commands.values():
            run(cmd, stdout=subprocess.DEVNULL)
        same = all(filecmp.cmp(a, fm_out / a.name, shallow=False) for a in outputs) and \
            len(list(fm_out.glob("m*.png"))) == len(outputs)

        times = {label: [] for label in commands}
        for r in range(args.rounds):
            export = job / f"round{r}.json"
            run(["hyperfine", "-N", "--runs", "1", "--style", "none", "--export-json",
                 str(export)] + [shlex.join(cmd) for cmd in commands.values()],
                stdout=subprocess.DEVNULL)
            results = json.loads(export.read_text())["results"]
            for label, result in zip(commands, results):
                times[label] += result["times"]
        memory = {label: peak_kib(cmd) for label, cmd in commands.items()}

        # Memory follows the outputs in flight, not the window: a partial
        # blend for each, two frames and two input files of room, 32 MiB.
        frame_mib = width * height * 4 / 2**20
        in_flight = -(-window // merge)
        goal_mib = ((in_flight + 2) * frame_mib +
                    2 * max(os.path.getsize(p) for p in inputs) / 2**20 + 32)
        rows.append((name, len(outputs), {l: statistics.median(t) for l, t in times.items()},
                     memory, goal_mib, same))

    labels = ["framemerge", "I/O floor", "ffmpeg", "ImageMagick"]
    out = []
    out.append(f"{args.rounds} interleaved rounds per command, median wall time; "
               "peak resident memory from GNU time.")
    out.append("")
    out.append("| job | outputs | tool | median | x floor | framemerge faster by | peak memory |")
    out.append("| --- | ---: | --- | ---: | ---: | ---: | ---: |")
    for name, count, medians, memory, goal_mib, same in rows:
        floor = medians["I/O floor"]
        for label in labels:
            if label not in medians:
                continue
            t = medians[label]
            faster = "" if label in ("framemerge", "I/O floor") else \
                f"{t / medians['framemerge']:.1f}x"
            mem = f"{memory[label] / 1024:.0f} MiB"
            if label == "framemerge":
                mem += f" (goal {goal_mib:.0f})"
            out.append(f"| {name} | {count} | {label} | {t:.3f} s | {t / floor:.2f} | {faster} |"
                       f" {mem} |")
        if not same:
            out.append(f"| {name} | | OUTPUTS DIFFER from the scalar path | | | | |")
    out.append("")
    out.append("framemerge outputs identical to the reference build (scalar, one thread): " +
               ("yes" if all(r[5] for r in rows) else "NO"))
    table = "\n".join(out)
    (data / "results.md").write_text(table + "\n")
    print(table)
    return 0 if all(r[5] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
