#!/usr/bin/env bash
# Builds the benchmark, runs it, and writes results.csv, results.md (the
# tables for the README) and results.png (the plot).
#   bench/run.sh [--update] [--out=DIR] [benchmark options]
# Results go to <build>/bench-results/ unless --update (the committed
# bench/results.*) or --out=DIR says otherwise. Every other argument goes to
# varkel_bench; bench/run.sh --help lists them. VARKEL_BENCH_BUILD_DIR picks
# another build folder than the default preset's (build/default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VARKEL_BENCH_BUILD_DIR:-build/default}
out=""
help=0
args=()
for a in "$@"; do
  case "$a" in
    --update) out=bench ;;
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
  --update     write the committed bench/results.csv, .md and .png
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
"$build/bench/varkel_bench" "${args[@]}" --csv="$out/results.csv" || status=$?
[ -s "$out/results.csv" ] || exit "$status"
bench/tables.sh "$out/results.csv" > "$out/results.md"

if command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$out/results.csv'; png='$out/results.png'" bench/plot.gp
  echo "wrote $out/results.csv, $out/results.md, $out/results.png"
else
  echo "wrote $out/results.csv, $out/results.md; no plot: gnuplot is missing (Debian: apt-get install gnuplot-nox)"
fi
exit "$status"
