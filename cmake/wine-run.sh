#!/bin/sh
# Runs a Windows program under wine, in a wine prefix of the build's own.
#   wine-run.sh PREFIX PROGRAM [ARGUMENT ...]
# No display is needed. The prefix is made on first use (about ten seconds).
#
# wine starts a server and a set of system processes (services, devices)
# with the first program of a session, and they inherit that program's
# standard output and error: whoever reads those then waits until the
# session ends, seconds after the program. So the session is started here,
# with its output going nowhere, and kept for 30 seconds after the last
# program so that a series of runs shares it. A lock keeps programs that
# start together from making the prefix or the session twice.
set -eu
prefix=$1
shift
wine=
for w in wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then
    wine=$(command -v "$w")
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run: wine64 is not installed (bash scripts/setup.sh windows)" >&2
  exit 127
fi
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=$(command -v wineserver || true)

export WINEPREFIX="$prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# The prefix must be there before its server starts: a server refuses a
# prefix that does not exist, which would look like one running already,
# and the programs that start together would then each make the prefix.
mkdir -p "$prefix"
# Starting a server fails when one runs already: then the session is up.
# wineboot complains about the 32-bit half that wine64 lacks; that is
# expected, and its chatter stays out of the tests' output.
flock -o "$prefix.lock" sh -c '
  wine=$1 server=$2
  if [ -z "$server" ] || "$server" -p30; then
    if [ -f "$WINEPREFIX/system.reg" ]; then "$wine" wineboot; else "$wine" wineboot --init; fi
  fi' sh "$wine" "$server" </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
