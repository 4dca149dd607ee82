#!/usr/bin/env bash
# Several runs of the point-file driver at once in one directory, on different
# inputs: every run must succeed, leave no temporary file, and the final
# "odata.txt" must be exactly one run's complete output.
#
#   concurrent_test.sh DRIVER RUNS ROUNDS
#
# Each run is started once the one before it has opened "idata.txt"; the next
# input is then renamed into place, so every run reads its own file while the
# runs overlap in grouping and writing.
set -euo pipefail

driver=$(realpath "$1")
runs=$2
rounds=$3
unset LD_LIBRARY_PATH
[[ -d /proc/self/fd ]] || { echo "skip: no /proc"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
work=$tmp/work
mkdir "$work"

fail() {
  echo "FAIL (concurrent $runs x $rounds): $*" >&2
  exit 1
}

# Inputs of different sizes and layouts, and each one's output when run alone.
for k in $(seq 1 "$runs"); do
  mkdir "$tmp/in$k"
  awk -v n=$((260000 - 40000 * k)) -v seed="$k" -v eps=$((1 + k)) 'BEGIN {
    srand(seed); print "0,0," eps
    for (i = 0; i < n; i++) printf "%d,%d\n", int(rand() * 1500), int(rand() * 1500)
  }' >"$tmp/in$k/idata.txt"
  (cd "$tmp/in$k" && "$driver" </dev/null >/dev/null) || fail "input $k alone failed"
done

# Waits until process $1 has "idata.txt" open, or has ended.
wait_opened() {
  local pid=$1 fd
  for _ in $(seq 1 2000); do
    [[ -d /proc/$pid ]] || return 0
    for fd in /proc/"$pid"/fd/*; do
      [[ $(readlink "$fd" 2>/dev/null) == "$work/idata.txt" ]] && return 0
    done
    sleep 0.005
  done
  fail "run $pid never opened idata.txt"
}

for round in $(seq 1 "$rounds"); do
  rm -f "$work"/*
  pids=()
  for k in $(seq 1 "$runs"); do
    cp "$tmp/in$k/idata.txt" "$work/idata.next"
    mv "$work/idata.next" "$work/idata.txt"
    (cd "$work" && exec "$driver" </dev/null >"$tmp/stdout$k" 2>&1) &
    pids+=($!)
    wait_opened $!
  done
  for k in $(seq 1 "$runs"); do
    status=0
    wait "${pids[k - 1]}" || status=$?
    [[ $status == 0 ]] || fail "round $round: run $k exited $status: $(cat "$tmp/stdout$k")"
    [[ ! -s $tmp/stdout$k ]] || fail "round $round: run $k printed $(cat "$tmp/stdout$k")"
  done
  left=$(cd "$work" && ls -A | paste -sd ' ')
  [[ $left == "idata.txt odata.txt" ]] || fail "round $round: files left: $left"
  matched=0
  for k in $(seq 1 "$runs"); do
    cmp -s "$work/odata.txt" "$tmp/in$k/odata.txt" && matched=1
  done
  ((matched)) || fail "round $round: odata.txt is no run's complete output"
done
echo "ok ($runs runs at once, $rounds rounds)"
