#!/usr/bin/env bash
# Checks the export and import tables of the Windows build:
#   pe_tables_test.sh VARKEL_DEF DLL PROGRAM...
# - the DLL exports exactly the ordinals of the .def and no name, and each
#   ordinal leads to the function the .def gives it;
# - each PROGRAM imports the DLL by those ordinals only, no name;
# - the DLL and the programs import nothing but the system's own DLLs and
#   VARKEL_dll.dll, so no compiler runtime has to be shipped with them.
#
# OBJDUMP and NM name the target's tools (default: the MinGW-w64 ones).
set -euo pipefail
export LC_ALL=C
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${NM:-x86_64-w64-mingw32-nm}
def=$1
dll=$2
shift 2
dll_name=$(basename "$dll")
# bcrypt.dll: the system's random numbers, for the driver's temporary names.
system_dlls=" KERNEL32.dll msvcrt.dll bcrypt.dll "

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# "ordinal name" per line, by ordinal, as the .def gives them.
expected=$(awk '{ sub(/;.*/, "") } /^[ \t]*EXPORTS/ { on = 1; next }
                on && NF { print substr($2, 2), $1 }' "$def" | sort -n)
expected_ordinals=$(awk '{ print $1 }' <<<"$expected" | paste -sd ' ')
[[ -n $expected_ordinals ]] || fail "$def exports nothing"

# The DLLs a file imports, one per line.
imported_dlls() {
  "$objdump" -p "$1" | sed -n 's/^[ \t]*DLL Name: //p'
}

# The entries of one DLL's import table of file $1: "thunk hint/ordinal name".
import_entries() {
  "$objdump" -p "$1" | awk -v dll="$2" '
    /^[ \t]*DLL Name: / { on = ($3 == dll); next }
    on && /Hint\/Ord/ { next }
    on && NF == 0 { on = 0 }
    on { print $1, $2, $3 }'
}

check_runtime() {
  local file=$1 name
  while read -r name; do
    [[ $system_dlls == *" $name "* || $name == "$dll_name" ]] ||
      fail "$(basename "$file") imports $name, which is not part of the system"
  done < <(imported_dlls "$file")
}

dump=$("$objdump" -p "$dll")
names=$(sed -n 's/^[ \t]*\[Name Pointer\/Ordinal\] Table[ \t]*//p' <<<"$dump")
[[ -n $names ]] || fail "$dll_name has no export table"
((16#$names == 0)) || fail "$dll_name exports $((16#$names)) names"
# Entries under the name table would be named exports.
named=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed '1d;/^$/d')
[[ -z $named ]] || fail "$dll_name exports names: $named"

# "[   0] +base[   1] 8f40 Export RVA" per exported ordinal.
exports=$(sed -n 's/^[ \t]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\] \([0-9a-f]*\) Export RVA.*/\1 \2/p' <<<"$dump")
ordinals=$(awk '{ print $1 }' <<<"$exports" | paste -sd ' ')
[[ $ordinals == "$expected_ordinals" ]] || fail "$dll_name exports ordinals '$ordinals', expected '$expected_ordinals'"

image_base=$(sed -n 's/^ImageBase[ \t]*\([0-9a-f]*\)$/\1/p' <<<"$dump")
[[ -n $image_base ]] || fail "no image base in $dll_name"
symbols=$("$nm" "$dll")
while read -r ordinal name; do
  rva=$(awk -v o="$ordinal" '$1 == o { print $2 }' <<<"$exports")
  address=$(awk -v n="$name" '$2 ~ /^[Tt]$/ && $3 == n { print $1 }' <<<"$symbols")
  [[ -n $address ]] || fail "$dll_name has no function $name"
  ((16#$image_base + 16#$rva == 16#$address)) ||
    fail "ordinal $ordinal of $dll_name leads to RVA $rva, but $name lies at $address"
done <<<"$expected"
check_runtime "$dll"

for program in "$@"; do
  base=$(basename "$program")
  entries=$(import_entries "$program" "$dll_name")
  [[ -n $entries ]] || fail "$base does not import $dll_name"
  ordinals=()
  while read -r thunk ordinal member; do
    # An import by ordinal has the top bit of its 64-bit thunk set and no name.
    [[ ${#thunk} == 16 && $thunk == 8* && $member == "<none>" ]] ||
      fail "$base imports '$member' from $dll_name by name"
    ordinals+=($((10#$ordinal)))
  done <<<"$entries"
  got=$(printf '%s\n' "${ordinals[@]}" | sort -n | paste -sd ' ')
  [[ $got == "$expected_ordinals" ]] || fail "$base imports ordinals '$got', expected '$expected_ordinals'"
  [[ $(imported_dlls "$program" | grep -c -x "$dll_name") == 1 ]] ||
    fail "$base imports $dll_name more than once"
  check_runtime "$program"
done

echo "ok: $dll_name exports ordinals $expected_ordinals without names; $# programs import them by ordinal"
