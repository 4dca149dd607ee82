#!/usr/bin/env bash
# Checks that the two export lists of the shared library tell one ordinal map:
#   ordinal_map_test.sh VARKEL_DEF VARKEL_MAP
# - the .def (Windows) exports each entry point by its number and NONAME, no
#   number or name twice, the numbers running 1, 2, ... without a gap;
# - the version script (ELF) lists the same numbers and names in its table,
#   and exports exactly those names.
set -euo pipefail
export LC_ALL=C
def=$1
map=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# "ordinal name" per entry point, sorted by ordinal.
def_pairs=$(awk '
  { sub(/;.*/, "") }
  /^[ \t]*EXPORTS[ \t]*$/ { in_exports = 1; next }
  in_exports && NF {
    if (NF != 3 || $2 !~ /^@[0-9]+$/ || $3 != "NONAME") { print "not \"name @N NONAME\": " $0 > "/dev/stderr"; exit 1 }
    print substr($2, 2), $1
  }' "$def" | sort -n) || fail "$def: a bad line"
[[ -n $def_pairs ]] || fail "$def exports nothing"

expected=1
while read -r ordinal name; do
  [[ $ordinal == "$expected" ]] || fail "$def: ordinal $ordinal ($name) where $expected is next"
  expected=$((expected + 1))
done <<<"$def_pairs"
duplicates=$(awk '{ print $2 }' <<<"$def_pairs" | sort | uniq -d)
[[ -z $duplicates ]] || fail "$def exports $duplicates twice"

map_pairs=$(sed -n 's/^[ \t*]*ordinal[ \t]\+\([0-9]\+\)[ \t]\+\([A-Za-z_][A-Za-z0-9_]*\)[ \t]*$/\1 \2/p' "$map" | sort -n)
[[ $map_pairs == "$def_pairs" ]] ||
  fail "the ordinals differ: $def has '$(paste -sd, <<<"$def_pairs")', $map '$(paste -sd, <<<"$map_pairs")'"

map_names=$(awk '
  /global:/ { in_global = 1; next }
  /local:/ { in_global = 0 }
  in_global { gsub(/[ \t;]/, ""); if ($0 != "") print }' "$map" | sort | paste -sd ' ')
def_names=$(awk '{ print $2 }' <<<"$def_pairs" | sort | paste -sd ' ')
[[ $map_names == "$def_names" ]] || fail "$map exports '$map_names', $def '$def_names'"

echo "ok: $(paste -sd, <<<"$def_pairs")"
