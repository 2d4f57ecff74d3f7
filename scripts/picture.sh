#!/usr/bin/env bash
# Remakes docs/demo.png, the README's picture, from the demo's own frames:
# frame 12 beside the demo's third output (blend002.png, frames 9 to 16).
#   bash scripts/picture.sh
# The docs.Picture test checks that the committed picture is what this
# makes, and that its right half is the demo's output pixel for pixel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target make_frames demo_picture >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build/release/demo/make_frames "$work" >/dev/null
# The demo's -m 4 -b 2 blends a window of eight frames; its third output
# falls due after frame 16.
window=()
for i in $(seq 9 16); do window+=("$(printf '%s/frame%03d.tga' "$work" "$i")"); done
build/release/demo/demo_picture docs/demo.png "$work/frame012.tga" "${window[@]}"
echo "wrote docs/demo.png"
