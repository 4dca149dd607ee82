#!/usr/bin/env bash
# The Windows build: cross-compiled with MinGW-w64 and tested under Wine, in a
# throw-away Wine prefix in the build tree (the test preset names the same
# one), created afresh, with one Wine server kept for the whole test run.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS=0
tools/deps.sh --windows
export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p </dev/null
wineboot -i </dev/null
echo "windows: tools and Wine ready in ${SECONDS}s"
cmake --workflow --preset windows </dev/null
echo "windows: done in ${SECONDS}s"
