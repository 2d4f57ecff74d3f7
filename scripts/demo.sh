#!/usr/bin/env bash
# Installs what is missing, builds framemerge and the sample-frame generator,
# makes a short animation as TGA frames and blends it into PNGs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target framemerge make_frames

out=demo-out
rm -rf "$out"
mkdir -p "$out/frames"
build/release/demo/make_frames "$out/frames"
# Four frames per output plus two on each side: a trail of eight positions.
build/release/src/app/framemerge -i "$out/frames/frame*.tga" -m 4 -b 2 -o "$out/blend%03d.png"
echo
echo "Input frames: $out/frames/   Blended frames: $out/blend*.png"
echo
echo "The program is $PWD/build/release/src/app/framemerge; on your own frames:"
echo "  build/release/src/app/framemerge -i 'shots/frame*.tga' -m 4 -b 2 -o 'shots/blend%03d.png'"
echo "To install it as framemerge, with its manual page (man framemerge):"
echo "  bash scripts/package.sh deb && apt install ./build/packages/framemerge_*.deb    (as root)"
echo "  or, without a package: cmake --install build/release --prefix ~/.local"
