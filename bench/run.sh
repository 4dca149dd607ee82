#!/usr/bin/env bash
# Builds the benchmark, runs it, and writes results.csv, results.md (its
# tables) and results.png (the plot).
#   bench/run.sh [--update] [--out=DIR] [benchmark options]
# Results go to <build>/bench-results/ (or --out=DIR). --update also puts the
# run's figures into bench/results.jsonl, redraws bench/results.png and has
# tools/figures.py fill the docs from them. Every other argument goes to
# varkel_bench; bench/run.sh --help lists them. VARKEL_BENCH_BUILD_DIR picks
# another build folder than the default preset's (build/default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VARKEL_BENCH_BUILD_DIR:-build/default}
out=""
update=0
help=0
args=()
for a in "$@"; do
  case "$a" in
    --update) update=1 ;;
    --out=*) out=${a#--out=} ;;
    --csv=*) echo "bench/run.sh: the script names the CSV itself; use --out=DIR or --update" >&2; exit 2 ;;
    --help|-h) help=1 ;;
    *) args+=("$a") ;;
  esac
done
out=${out:-$build/bench-results}

if [ "$help" = 1 ]; then
  cat <<'USAGE'
usage: bench/run.sh [--update] [--out=DIR] [benchmark options]
  --update     put the figures into bench/results.jsonl, redraw bench/results.png
               and fill the docs (tools/figures.py)
  --out=DIR    write the results to DIR (default: <build>/bench-results)
The benchmark's own options follow.
USAGE
fi

cmake --preset default -B "$build" -DVARKEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target varkel_bench -j2 >/dev/null
if [ "$help" = 1 ]; then
  "$build/bench/varkel_bench" --help
  exit 0
fi

mkdir -p "$out"
# A wrong result fails the run, after the tables show where.
status=0
read -r load_before _ < /proc/loadavg
"$build/bench/varkel_bench" "${args[@]}" --csv="$out/results.csv" || status=$?
read -r load_after _ < /proc/loadavg
[ -s "$out/results.csv" ] || exit "$status"
bench/tables.sh "$out/results.csv" > "$out/results.md"
if [ "$update" = 1 ]; then
  if [ "$status" != 0 ]; then
    echo "bench/run.sh: a wrong result; bench/results.jsonl left as it was" >&2
    exit "$status"
  fi
  # The load the run met: the higher of the two readings.
  load=$(printf '%s\n%s\n' "$load_before" "$load_after" | sort -g | tail -1)
  /usr/bin/python3 bench/results_file.py csv "$out/results.csv" --load="$load"
  /usr/bin/python3 tools/figures.py
fi

if command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$out/results.csv'; png='$out/results.png'" bench/plot.gp
  [ "$update" = 1 ] && cp "$out/results.png" bench/results.png
  echo "wrote $out/results.csv, $out/results.md, $out/results.png"
else
  echo "wrote $out/results.csv, $out/results.md; no plot: gnuplot is missing (Debian: apt-get install gnuplot-nox)"
fi
exit "$status"
