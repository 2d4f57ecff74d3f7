#!/usr/bin/env bash
# Soak: resident memory of long runs stays flat, bounded by the outputs in flight.
#   bash scripts/soak.sh [FRAMEMERGE]
# Runs a few thousand small frames and a long 1080p sequence, each also at a
# fraction of its length, sampling VmRSS from /proc every 0.1 s. Prints the
# samples' summary and fails when the long run's peak exceeds the short
# run's by more than 10% + 2 MiB. Not a timed test; not part of CTest.
# Needs about 200 MB in $TMPDIR: the 1080p frames are links to 12 files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-}"
if [ -z "$bin" ]; then
  bash "$root/scripts/setup.sh"
  cmake --preset release -S "$root" >/dev/null
  cmake --build --preset release --target framemerge >/dev/null
  bin="$root/build/release/src/app/framemerge"
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
work="$(mktemp -d "${TMPDIR:-/tmp}/fm-soak.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# make_frames DIR COUNT WIDTH HEIGHT DISTINCT: COUNT frames f00000.tga...,
# DISTINCT real files (with some transparency), the rest links to them.
make_frames() {
  python3 - "$@" <<'PY'
import os, struct, sys
folder, count, width, height, distinct = sys.argv[1], *map(int, sys.argv[2:])
os.makedirs(folder, exist_ok=True)
for k in range(distinct):
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 8 | 0x20)
    row = bytes((x * 7 + k * 31) & 255 for x in range(width * 4))
    with open(os.path.join(folder, "src%02d.tga" % k), "wb") as f:
        f.write(head + row * height)
for n in range(count):
    os.symlink("src%02d.tga" % (n % distinct), os.path.join(folder, "f%05d.tga" % n))
PY
}

# soak LABEL DIR COUNT ARGS...: runs over the first COUNT frames, prints and
# returns (in $peak) the peak VmRSS in KiB.
soak() {
  local label="$1" dir="$2" count="$3"
  shift 3
  # Frames beyond COUNT are hidden by moving them aside.
  mkdir -p "$dir/rest"
  find "$dir" -maxdepth 1 -name 'f*.tga' | sort | tail -n +"$((count + 1))" | xargs -r mv -t "$dir/rest"
  local samples="$work/samples"
  : >"$samples"
  local start=$SECONDS
  (cd "$dir" && exec "$bin" -i 'f*.tga' "$@" -o '%T.png' >/dev/null) &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null >>"$samples" || true
    sleep 0.1
  done
  wait "$pid"
  mv "$dir"/rest/* "$dir"/ 2>/dev/null || true
  rmdir "$dir/rest"
  peak=$(sort -n "$samples" | tail -1)
  local n
  n=$(wc -l <"$samples")
  # Peak in the first and in the last quarter of the samples.
  local q=$((n / 4 > 0 ? n / 4 : 1))
  local first last
  first=$(head -n "$q" "$samples" | sort -n | tail -1)
  last=$(tail -n "$q" "$samples" | sort -n | tail -1)
  printf '%-34s %6d frames %4d s  %4d samples  peak %7d KiB  first quarter %7d  last quarter %7d\n' \
    "$label" "$count" $((SECONDS - start)) "$n" "${peak:-0}" "${first:-0}" "${last:-0}"
}

fail=0
check() {
  local short="$1" long="$2" what="$3"
  if [ "$long" -gt $((short + short / 10 + 2048)) ]; then
    echo "soak: $what: memory GROWS with the run's length ($short KiB -> $long KiB)"
    fail=1
  else
    echo "soak: $what: memory flat ($short KiB -> $long KiB)"
  fi
}

echo "soak: making frames in $work"
make_frames "$work/small" 4000 64 48 40
make_frames "$work/hd" 300 1920 1080 12

soak "64x48, -m 3 -b 1" "$work/small" 400 -m 3 -b 1; small_short=$peak
soak "64x48, -m 3 -b 1" "$work/small" 4000 -m 3 -b 1; small_long=$peak
check "$small_short" "$small_long" "4000 small frames"

soak "1920x1080, -m 3 -b 1" "$work/hd" 30 -m 3 -b 1; hd_short=$peak
soak "1920x1080, -m 3 -b 1" "$work/hd" 300 -m 3 -b 1; hd_long=$peak
check "$hd_short" "$hd_long" "300 frames of 1080p"
# Bounded by the window: 5 frames of 1920 x 1080 x 4 bytes, plus the file
# being read and the merged image, is about 58 MiB.
exit $fail
