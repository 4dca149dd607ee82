#!/usr/bin/env bash
# Everything that must pass before a change lands, from a fresh machine:
# installs what is missing, then builds and runs every test suite.
#   tools/check.sh            all stages
#   tools/check.sh STAGE...   only these (names below)
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(default asan tsan shuffle consumers python fuzz memcheck windows)
(($#)) && stages=("$@")

step() { printf '\n==== %s (%ds so far)\n' "$1" "$SECONDS"; }

tools/deps.sh --test
for stage in "${stages[@]}"; do
  step "$stage"
  case $stage in
  default | asan | tsan | fuzz)
    # fuzz: libFuzzer, each target a bounded minute from the committed seeds.
    cmake --workflow --preset "$stage"
    ;;
  shuffle)
    # Every GoogleTest suite in one process, shuffled and repeated.
    cmake --workflow --preset default >/dev/null
    tools/shuffle_tests.sh build/default
    ;;
  consumers)
    # find_package, pkg-config and add_subdirectory consumers, outside the tree.
    tools/consumer_test.sh
    ;;
  python)
    tools/python_test.sh
    ;;
  memcheck)
    tools/memcheck.sh
    ;;
  windows)
    tools/windows_test.sh
    ;;
  *)
    echo "check.sh: no stage $stage (stages: default asan tsan shuffle consumers python fuzz memcheck windows)" >&2
    exit 2
    ;;
  esac
done
step "all stages passed"
