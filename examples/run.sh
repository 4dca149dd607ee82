#!/usr/bin/env bash
# Builds varkel and runs the point-file driver on the bundled example:
# idata.txt holds the set pixels of bits.txt ('#', x = column, y = row, both
# from 0) with the threshold 2, so the groups are the 8-connected shapes.
# The driver runs in a temporary copy of this folder; its odata.txt is
# printed decoded from CP932.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Only what the driver needs: the libraries and the program, no tests.
tools/deps.sh
build=build/example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target varkel -j 2 >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp examples/idata.txt "$tmp/"
(cd "$tmp" && "$root/$build/driver/varkel" </dev/null)

echo
echo "bits.txt:"
cat examples/bits.txt
echo
echo "odata.txt:"
iconv -f CP932 -t UTF-8 "$tmp/odata.txt"
