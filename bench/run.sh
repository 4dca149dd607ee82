#!/usr/bin/env bash
# Builds the benchmark with the default preset, runs it, and writes
# bench/results.csv, bench/results.md (the table for the README) and
# bench/results.png (the plot). Arguments go to varkel_bench, e.g.
#   bench/run.sh --sizes=1e4,1e5,1e6 --workloads=sparse,dense_shuffled
# VARKEL_BENCH_BUILD_DIR picks another build folder than the preset's.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VARKEL_BENCH_BUILD_DIR:-build/default}
cmake --preset default -B "$build" -DVARKEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target varkel_bench -j2 >/dev/null

"$build/bench/varkel_bench" --csv=bench/results.csv "$@"

# The CSV as a Markdown table: machine lines first, then one row per measurement.
awk -F, '
  /^# / { sub(/^# /, ""); print "- " $0; next }
  $1 == "workload" {
    print ""
    print "| workload | eps | n | groups | varkel ns/pt | cell-uf ns/pt | cell-uf / varkel | opencv ns/pt | opencv / varkel | varkel B/pt | opencv B/pt | runs |"
    print "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
    next
  }
  {
    line = "| " $1
    for (i = 2; i <= 12; i++) {
      v = $i == "" ? "-" : $i
      if (i >= 5 && i <= 11 && v != "-") v = sprintf(i == 7 || i == 9 ? "%.2f" : "%.1f", v)
      line = line " | " v
    }
    print line " |"
  }' bench/results.csv > bench/results.md

if command -v gnuplot >/dev/null; then
  gnuplot -e "csv='bench/results.csv'; png='bench/results.png'" bench/plot.gp
  echo "wrote bench/results.csv, bench/results.md, bench/results.png"
else
  echo "wrote bench/results.csv, bench/results.md; no plot: gnuplot is missing (Debian: apt-get install gnuplot-nox)"
fi
