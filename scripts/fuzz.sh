#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for a fixed time.
#   bash scripts/fuzz.sh [SECONDS] [TARGET ...]
# SECONDS per target (default 20); TARGETs from: tga tga_streamed name
# options path png (default all). The corpus grows in
# build/fuzz/corpus/TARGET and is kept between runs; seeds are made afresh
# in build/fuzz/seeds/TARGET from the tests' writers and
# ../shared/conformance/tga (or $FM_SHARED_DIR). A crash leaves its input in
# build/fuzz/crashes/ and makes the script fail; replay one with
# build/fuzz/fuzz/fuzz_TARGET FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tga tga_streamed name options path png)

bash scripts/setup.sh base fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
rm -rf "$out/seeds"
python3 fuzz/make_seeds.py "$out/seeds" "${FM_SHARED_DIR:-../shared}"
mkdir -p "$out/crashes"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  extra=()
  # Inputs that once failed are replayed on every run.
  [ -d "fuzz/regressions/$t" ] && extra+=("fuzz/regressions/$t")
  # The streamed TGA target reads TGA files too, behind its control bytes.
  dict="fuzz/${t%_streamed}.dict"
  [ -f "$dict" ] && extra+=("-dict=$dict")
  # Large third-party frames seed the TGA targets; cut to this length they
  # keep their headers and run fast.
  case "$t" in tga | tga_streamed) extra+=("-max_len=16384") ;; esac
  log="$out/fuzz_$t.log"
  echo "fuzz_$t: ${seconds} s"
  if "$out/fuzz/fuzz_$t" "$out/corpus/$t" "$out/seeds/$t" "${extra[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/${t}-" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2 | sed 's/^/  /'
  else
    echo "fuzz_$t FAILED; the last lines of $log:"
    tail -40 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]} (inputs in $out/crashes/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no failure"
