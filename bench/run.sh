#!/usr/bin/env bash
# The benchmark: builds framemerge optimised, makes the input sequences (once;
# they are the same bytes every time), then times framemerge, the I/O floor
# and the other tools that are installed, interleaved, and prints a table.
#
#   bash bench/run.sh [ROUNDS]        (default 5 timed rounds per command)
#
# Needs the packages of scripts/packages/bench.txt (installed here when
# missing). The peers in scripts/packages/peers.txt are timed only where
# present: bash scripts/setup.sh peers installs them.
# Everything it makes is under build/: build/bench (the build),
# build/bench-reference (the plain path: scalar kernels, one thread) and
# build/bench-data (inputs, outputs, the JSON of each run and results.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
build="$root/build/bench"
data="$root/build/bench-data"

bash "$root/scripts/setup.sh" base bench
cd "$root"
cmake --preset bench >/dev/null
targets=(framemerge make_bench_frames io_floor)
if cmake --build --preset bench --target help | grep -q '^kernels_bench:'; then targets+=(kernels_bench); fi
cmake --build --preset bench --target "${targets[@]}"
# The plain path, whose outputs every timed run must equal byte for byte.
cmake --preset bench-reference >/dev/null
cmake --build --preset bench-reference --target framemerge

python3 "$root/bench/bench.py" --build "$build" --reference "$root/build/bench-reference" \
  --data "$data" --rounds "$rounds"
