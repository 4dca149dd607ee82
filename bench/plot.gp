# ns per point against n for every workload: the library in solid lines, the
# sort-by-cell union-find dashed, OpenCV dotted (eps = 2 workloads only).
#   gnuplot -e "csv='bench/results.csv'; png='bench/results.png'" bench/plot.gp
if (!exists("csv")) csv = "bench/results.csv"
if (!exists("png")) png = "bench/results.png"
rows = "awk -F, '!/^#/ && $1 != \"workload\"" 
workloads = system(rows . " && !seen[$1]++ { printf \"%s \", $1 }' " . csv)
cv_workloads = system(rows . " && $8 != \"\" && !seen[$1]++ { printf \"%s \", $1 }' " . csv)
machine = system("awk '/^# (cpu|compiler):/ { sub(/^# [a-z]+: /, \"\"); printf \"%s%s\", sep, $0; sep = \"; \" }' " . csv)
has_cv(w) = strstrt(" " . cv_workloads, " " . w . " ") > 0

set terminal pngcairo enhanced size 1200,750 font ",11"
set output png
set datafile separator ","
set title "grouping time per point, median of the timed runs\n" . machine noenhanced
set logscale xy
set xlabel "points n"
set ylabel "ns per point"
set format x "10^{%L}"
set grid xtics ytics mytics lc rgb "#dddddd"
set key outside right top vertical samplen 3 spacing 1.1
set offsets graph 0.03, graph 0.03, 0, 0
set linetype 1 lc rgb "#1f77b4"
set linetype 2 lc rgb "#d62728"
set linetype 3 lc rgb "#2ca02c"
set linetype 4 lc rgb "#9467bd"
set linetype 5 lc rgb "#ff7f0e"
set linetype 6 lc rgb "#8c564b"
set linetype 7 lc rgb "#e377c2"
set linetype 8 lc rgb "#17becf"

row(w, col) = (strcol(1) eq w && strcol(col) ne "") ? column(col) : NaN

plot \
  for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), 5)) \
    with linespoints lt i dt 1 lw 2 pt 7 ps 0.9 title word(workloads, i) . " varkel" noenhanced, \
  for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), 6)) \
    with linespoints lt i dt 2 lw 1.5 pt 6 ps 0.9 title word(workloads, i) . " cell-uf" noenhanced, \
  for [i = 1:words(workloads)] csv using 3:(row(word(workloads, i), 8)) \
    with linespoints lt i dt 3 lw 1.5 pt 4 ps 0.9 \
    title (has_cv(word(workloads, i)) ? word(workloads, i) . " opencv" : "") noenhanced
