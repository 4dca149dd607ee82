# ns per point against n for every workload, warm calls on the left and first
# calls on a fresh instance on the right: group_points in solid lines, the
# fast engine (one thread) in dash-dots, the sort-by-cell union-find dashed,
# OpenCV dotted (eps = 2 workloads only).
#   gnuplot -e "csv='bench/results.csv'; png='bench/results.png'" bench/plot.gp
if (!exists("csv")) csv = "bench/results.csv"
if (!exists("png")) png = "bench/results.png"
rows = "awk -F, '!/^#/ && $1 != \"workload\""
# the number of the column named c in the CSV header
col(c) = int(system("awk -F, '$1 == \"workload\" { for (i = 1; i <= NF; i++) if ($i == \"" . c . "\") print i; exit }' " . csv))
workloads = system(rows . " && !seen[$1]++ { printf \"%s \", $1 }' " . csv)
cv_col = col("opencv_ns")
cv_workloads = system(rows . " && $" . cv_col . " != \"\" && !seen[$1]++ { printf \"%s \", $1 }' " . csv)
machine = system("awk '/^# (cpu|compiler):/ { sub(/^# [a-z]+: /, \"\"); printf \"%s%s\", sep, $0; sep = \"; \" }' " . csv)
has_cv(w) = strstrt(" " . cv_workloads, " " . w . " ") > 0

set terminal pngcairo enhanced size 1800,1000 font ",11"
set output png
set datafile separator ","
set logscale xy
set xlabel "points n"
set ylabel "ns per point"
set format x "10^{%L}"
set grid xtics ytics mytics lc rgb "#dddddd"
set offsets graph 0.03, graph 0.03, 0, 0
array colours[8] = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"]
do for [i = 1:words(workloads)] {
  set linetype i lc rgb colours[(i - 1) % 8 + 1] pt (i <= 8 ? 7 : 5)
}

row(w, c) = (strcol(1) eq w && strcol(c) ne "") ? column(c) : NaN

set multiplot layout 1, 2 title "grouping time per point, median\n" . machine noenhanced
do for [panel = 1:2] {
  lib = col(panel == 1 ? "varkel_ns" : "varkel_first_ns")
  eng = col(panel == 1 ? "engine_ns" : "engine_first_ns")
  uf = col(panel == 1 ? "cell_uf_ns" : "cell_uf_first_ns")
  cv = col(panel == 1 ? "opencv_ns" : "opencv_first_ns")
  set title (panel == 1 ? "warm: a call on a kept context" : "first call on a fresh context")
  if (panel == 1) { set key outside left top vertical samplen 3 spacing 0.9 font ",8" } else { unset key }
  plot \
    for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), lib)) \
      with linespoints lt i dt 1 lw 2 ps 0.8 title word(workloads, i) . " varkel" noenhanced, \
    for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), eng)) \
      with linespoints lt i dt 4 lw 1.6 ps 0.6 title word(workloads, i) . " engine" noenhanced, \
    for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), uf)) \
      with linespoints lt i dt 2 lw 1.2 ps 0.6 title word(workloads, i) . " cell-uf" noenhanced, \
    for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), cv)) \
      with linespoints lt i dt 3 lw 1.2 ps 0.6 \
      title (has_cv(word(workloads, i)) ? word(workloads, i) . " opencv" : "") noenhanced
}
unset multiplot
