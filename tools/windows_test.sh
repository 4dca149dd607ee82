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
# What a Windows user gets with no options but the toolchain must build too.
cmake -S . -B build/windows-plain -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake </dev/null >/dev/null
cmake --build build/windows-plain -j2 </dev/null >/dev/null
echo "windows: done in ${SECONDS}s"
