#!/usr/bin/env bash
# Checks the installable packages as a distribution and a user would meet
# them; fails on the first thing amiss.
#   bash scripts/check-packages.sh
# 1. Builds both packages (scripts/package.sh).
# 2. lintian accepts the .deb: no error and no warning (its notes are shown).
# 3. The program in the .deb is hardened: PIE, stack protector, full RELRO
#    (read-only relocations, immediate binding), and the landing pads of
#    control-flow protection in its code. hardening-check cannot see the
#    last (Debian 12's C library start files lack the property note, so no
#    program here carries it) or fortification (no call of the program has
#    a buffer size known when it is compiled, so no checked variant is
#    picked); the build passes both flags.
# 4. A fresh clone of the commit, in another folder, builds byte-identical
#    packages.
# 5. The zip, unpacked and run in a fresh wine prefix: its files, its
#    manual as a page, and the Windows examples of its documents.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh base package windows package-check
bash scripts/package.sh deb zip
deb=$(ls build/packages/framemerge_*.deb)
zip=$(ls build/packages/framemerge-*-win64.zip)

echo "== lintian $deb"
lintian --info --pedantic --fail-on error,warning "$deb"

echo "== hardening of the program in $deb"
work=$(mktemp -d)
trap 'WINEPREFIX="$work/wine" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/deb"
program="$work/deb/usr/bin/framemerge"
hardening-check --nofortify --nocfprotection "$program"
pads=$(objdump -d "$program" | grep -c endbr64 || true)
echo " Control-flow landing pads (endbr64): $pads"
[ "$pads" -gt 0 ]

echo "== a second build from a fresh clone of $(git rev-parse --short HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "check-packages: the tree has changes that are not committed; the clone builds the commit" >&2
  exit 1
fi
git clone -q --no-local "$root" "$work/clone"
git -C "$work/clone" checkout -q "$(git rev-parse HEAD)"
(cd "$work/clone" && bash scripts/package.sh deb zip >/dev/null)
for package in "$deb" "$zip"; do
  cmp "$package" "$work/clone/$package"
  echo " same bytes: $package"
done

echo "== $zip in a fresh wine prefix"
python3 tests/windows/windows_docs_e2e.py "$root" cmake/wine-run.sh "$work/wine" --zip "$zip"
