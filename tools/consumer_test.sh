#!/usr/bin/env bash
# Builds the example consumers of examples/use outside the source tree, in
# three ways, and runs each on the 13-point sample:
#   (a) find_package(varkel) against an installed copy,
#   (b) pkg-config against the same copy,
#   (c) add_subdirectory() of this source tree.
#   consumer_test.sh [WORK_DIR]     (default: a fresh temporary folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
prefix=$work/prefix
jobs=2

step() { printf '\n== %s\n' "$*"; }
# Runs the three consumers in folder $1; each prints the sample's groups.
run_all() {
  local want="3 groups: 0 0 1 2 1 0 3 2 3 3 0 3 0" program out
  for program in group_sample group_sample_cpp group_sample_dll; do
    out=$("$1/$program")
    printf '%s\n' "$out"
    grep -qx "$want" <<<"$out" || { echo "FAIL: $1/$program printed no '$want'" >&2; exit 1; }
  done
}

# The README shows examples/use/group_sample.c whole: the two must not drift.
awk '/^## Use it in your project/ { on = 1 } on && /^```c$/ { grab = 1; next }
     grab && /^```$/ { exit } grab' "$root/README.md" | cmp -s - "$root/examples/use/group_sample.c" ||
  { echo "FAIL: the README's program differs from examples/use/group_sample.c" >&2; exit 1; }

step "build and install (tests off)"
cmake -S "$root" -B "$work/varkel-build" -DCMAKE_BUILD_TYPE=Release \
  -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/varkel-build" -j "$jobs" >/dev/null
cmake --install "$work/varkel-build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -type f -o -type l | LC_ALL=C sort)

# The consumer sources, away from this tree.
cp -r "$root/examples/use" "$work/src"

step "(a) find_package(varkel)"
cmake -S "$work/src" -B "$work/a" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/a" -j "$jobs" >/dev/null
run_all "$work/a"

step "(b) pkg-config"
export PKG_CONFIG_PATH=$(find "$prefix" -type d -name pkgconfig | paste -sd :)
mkdir -p "$work/b"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra "$work/src/group_sample.c" -o "$work/b/group_sample" $(pkg-config --cflags --libs varkel)
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra "$work/src/group_sample.cpp" -o "$work/b/group_sample_cpp" $(pkg-config --cflags --libs varkel)
libdir=$(pkg-config --variable=libdir varkel-dll)
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra "$work/src/group_sample_dll.c" -o "$work/b/group_sample_dll" \
  $(pkg-config --cflags --libs varkel-dll) "-Wl,-rpath,$libdir"
run_all "$work/b"

step "(c) add_subdirectory()"
# GoogleTest is hidden from this build: the parent must need nothing but a compiler and CMake.
cmake -S "$work/src" -B "$work/c" -DVARKEL_SOURCE_DIR="$root" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >/dev/null
cmake --build "$work/c" -j "$jobs" >/dev/null
built=$(cd "$work/c" && find . -type f -perm -u+x -name '*test*' | paste -sd ' ')
[[ -z $built ]] || { echo "FAIL: the parent built test programs: $built" >&2; exit 1; }
run_all "$work/c"

echo
echo "consumers: 3 passed, 0 failed"
