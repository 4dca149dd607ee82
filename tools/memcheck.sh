#!/usr/bin/env bash
# Runs every GoogleTest suite of the debug build under valgrind's memcheck.
# Fails on any memory error or leak. Usage: tools/memcheck.sh [suite ...]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null

suites=("$@")
if ((${#suites[@]} == 0)); then
  # Every GoogleTest suite, as CTest knows them (the programs run with a filter).
  mapfile -t suites < <(ctest --test-dir build/debug -N -V |
    sed -n 's/^[0-9]*: Test command: .*\/\([^/]*\) "--gtest_filter=.*/\1/p' | sort -u)
fi
for s in "${suites[@]}"; do
  echo "== memcheck $s"
  valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect "$(find build/debug/test -type f -name "$s" | head -n 1)" --gtest_brief=1
done
echo "memcheck: all suites clean"
