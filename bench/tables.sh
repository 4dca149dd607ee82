#!/usr/bin/env bash
# The benchmark's CSV as two Markdown tables: times beside the baselines, then
# memory and the engine. Columns are found by their names in the CSV header.
#   bench/tables.sh results.csv > results.md
set -euo pipefail
awk -F, '
  function v(name) { return $(col[name]) }
  function ns(name) { return v(name) == "" ? "-" : sprintf("%.1f", v(name)) }
  function ratio(a, b) { return (v(a) == "" || v(b) == "" || v(b) == 0) ? "-" : sprintf("%.2f", v(a) / v(b)) }
  /^# / { sub(/^# /, ""); print "- " $0; next }
  $1 == "workload" {
    for (i = 1; i <= NF; i++) col[$i] = i
    next
  }
  { rows[++nrows] = $0 }
  END {
    print ""
    print "Time per point (ns, median): warm is a call on a kept context, first the first call on a fresh one. Ratios above 1: group_points is faster."
    print ""
    print "| workload | eps | n | groups | group_points warm | group_points first | first / warm | cell-uf warm | cell-uf first | cell-uf / group_points warm | cell-uf / group_points first | opencv warm | opencv first | opencv / group_points warm | opencv / group_points first | runs | firsts | wrong |"
    print "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|"
    for (r = 1; r <= nrows; r++) {
      $0 = rows[r]
      print "| " v("workload") " | " v("eps") " | " v("n") " | " v("groups") " | " ns("varkel_ns") " | " ns("varkel_first_ns") " | " ratio("varkel_first_ns", "varkel_ns") " | " ns("cell_uf_ns") " | " ns("cell_uf_first_ns") " | " ratio("cell_uf_ns", "varkel_ns") " | " ratio("cell_uf_first_ns", "varkel_first_ns") " | " ns("opencv_ns") " | " ns("opencv_first_ns") " | " ratio("opencv_ns", "varkel_ns") " | " ratio("opencv_first_ns", "varkel_first_ns") " | " v("runs") " | " v("firsts") " | " (v("wrong") == "" ? "" : "WRONG: " v("wrong")) " |"
    }
    print ""
    print "Memory (bytes per point: every work array by capacity, and the part in use) and the engine (ns per point: one thread, all threads, statistics on, first call on a fresh engine)."
    print ""
    print "| workload | eps | n | group_points B/pt | group_points in use B/pt | cell-uf B/pt | opencv B/pt | engine 1 thread | engine all threads | engine stats | engine first | cell-uf / engine warm | cell-uf / engine first | engine B/pt |"
    print "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
    for (r = 1; r <= nrows; r++) {
      $0 = rows[r]
      print "| " v("workload") " | " v("eps") " | " v("n") " | " ns("varkel_bytes") " | " ns("varkel_in_use_bytes") " | " ns("cell_uf_bytes") " | " ns("opencv_bytes") " | " ns("engine_ns") " | " ns("engine_all_ns") " | " ns("engine_stats_ns") " | " ns("engine_first_ns") " | " ratio("cell_uf_ns", "engine_ns") " | " ratio("cell_uf_first_ns", "engine_first_ns") " | " ns("engine_bytes") " |"
    }
  }' "$1"
