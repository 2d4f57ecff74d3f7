#!/usr/bin/env bash
# Installs the Debian packages that a part of the work needs, when missing.
#   bash scripts/setup.sh [GROUP ...]     (default: base)
# Each group is a list in scripts/packages/GROUP.txt. Safe to run again: it
# only calls apt-get when something is missing. Works as root, or as a user
# with sudo.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(base)

packages=()
for g in "${groups[@]}"; do
  list="$here/packages/$g.txt"
  if [ ! -f "$list" ]; then
    echo "setup: no package group '$g' (see $here/packages/)" >&2
    exit 2
  fi
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    packages+=("$p")
  done <"$list"
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Libraries of another architecture (name:arch) come from Debian's multiarch
# packages, which dpkg takes once the architecture is added.
for p in "${missing[@]}"; do
  case "$p" in
    *:*)
      arch="${p##*:}"
      if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        "${as_root[@]}" dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
