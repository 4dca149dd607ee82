#!/usr/bin/env bash
# Checks how the driver and the shared library are linked (ELF):
#   link_test.sh LIBRARY DRIVER
# - the library exports exactly the three entry points;
# - the driver binds them at load time and finds the library through a run
#   path relative to itself, with no empty entry (that would search the
#   current directory).
set -euo pipefail
library=$1
driver=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

exports=$(nm -D --defined-only "$library" | awk '{ print $NF }' | LC_ALL=C sort | paste -sd ' ')
[[ $exports == "grp_exec grp_init grp_term" ]] || fail "exported: $exports"

dynamic=$(readelf -d "$driver")
grep -q 'NEEDED.*\[libVARKEL_dll\.so\(\.[0-9]*\)\?\]' <<<"$dynamic" || fail "the driver does not need the library"
grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' <<<"$dynamic" || fail "the driver binds lazily"
run_path=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
# read drops one trailing empty field; the added colon keeps a real one.
IFS=: read -r -a entries <<<"$run_path:"
for entry in "${entries[@]}"; do
  [[ $entry == "\$ORIGIN/"* ]] || fail "run path entry '$entry' in '$run_path'"
done
[[ ":$run_path:" == *":\$ORIGIN/../lib:"* ]] || fail "run path '$run_path' misses \$ORIGIN/../lib"
echo "ok: exports $exports; run path $run_path"
