#!/usr/bin/env bash
# Runs every GoogleTest suite of a build once as a whole, its tests in shuffled
# order and twice over, so a test that depends on what ran before it in the
# same process fails (CTest runs each test in a process of its own):
#   tools/shuffle_tests.sh <build dir> [GoogleTest option...]
# The default is --gtest_shuffle --gtest_repeat=2; options given are added,
# e.g. --gtest_random_seed=6 to replay the order a failure printed.
# The suites are the programs behind the tests that CTest lists with a
# --gtest_filter, so a suite added later is run without a change here.
set -euo pipefail

if (($# < 1)) || [[ ! -d $1 ]]; then
  echo "usage: $0 <build dir> [GoogleTest option...]" >&2
  exit 2
fi
build=$1
shift

mapfile -t suites < <(ctest --test-dir "$build" -N -V |
  sed -n 's/^[0-9]*: Test command: \(.*\) "--gtest_filter=.*/\1/p' | sort -u)
if ((${#suites[@]} == 0)); then
  echo "shuffle_tests: no GoogleTest suite in $build (is it built?)" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for exe in "${suites[@]}"; do
  name=$(basename "$exe")
  # From the folder CTest runs it in, like every other test of the build.
  if (cd "$(dirname "$exe")" && "$exe" --gtest_shuffle --gtest_repeat=2 "$@") >"$log" 2>&1; then
    seeds=$(sed -n 's/^Note: Randomizing tests. orders with a seed of \([0-9]*\).*/\1/p' "$log" |
      paste -sd, -)
    echo "ok      $name (seeds $seeds)"
  else
    echo "FAILED  $name"
    grep -E '^Note: Randomizing|^\[  FAILED  \]|^Repeating all tests' "$log" | sort -u | sed 's/^/        /'
    echo "        --- last lines of its output:"
    tail -n 40 "$log" | sed 's/^/        /'
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "shuffle_tests: ${#failed[@]} of ${#suites[@]} suites failed: ${failed[*]}"
  exit 1
fi
echo "shuffle_tests: all ${#suites[@]} suites passed shuffled and repeated"
