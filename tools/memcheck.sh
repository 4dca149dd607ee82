#!/usr/bin/env bash
# Runs every GoogleTest suite of the debug build under valgrind's memcheck.
# Fails on any memory error or leak. Usage: tools/memcheck.sh [suite ...]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null

suites=("$@")
if ((${#suites[@]} == 0)); then
  suites=(storage_test checks_test cells_test diagonal_test forest_test entry_test oracle_test robust_test stages_test selfcheck_test random_points_test point_reader_test)
fi
for s in "${suites[@]}"; do
  echo "== memcheck $s"
  valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect "build/debug/test/$s" --gtest_brief=1
done
echo "memcheck: all suites clean"
