#!/usr/bin/env bash
# Builds the installable packages into build/packages/:
#   bash scripts/package.sh            all three
#   bash scripts/package.sh deb        framemerge_VERSION_amd64.deb from the optimised build
#   bash scripts/package.sh deb-arm64  framemerge_VERSION_arm64.deb from the ARM64 cross build
#   bash scripts/package.sh zip        framemerge-VERSION-win64.zip from the Windows cross build
# Installs what is missing first (scripts/setup.sh; the zip needs the
# windows group, MinGW-w64 and wine, which takes a while the first time;
# the arm64 package the arm64 group, the cross compiler and libraries).
# Each package builds only the program and its documents, and the same
# commit always gives the same bytes: every time stamp in a package is the
# commit's.
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(deb deb-arm64 zip)
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
for kind in "${kinds[@]}"; do
  case "$kind" in
    deb) bash scripts/setup.sh base package ;;
    deb-arm64) bash scripts/setup.sh base package arm64 ;;
    zip) bash scripts/setup.sh base windows ;;
    *) echo "package: no package kind '$kind' (deb, deb-arm64 or zip)" >&2; exit 2 ;;
  esac
  cmake --workflow --preset "$kind"
done
echo
ls -l build/packages/*.deb build/packages/*.zip 2>/dev/null || true
