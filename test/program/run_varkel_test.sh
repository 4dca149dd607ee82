#!/usr/bin/env bash
# Runs the test and benchmark program as a user does, in a fresh directory
# with nothing to read, and checks its report line by line.
#
#   run_varkel_test.sh PROGRAM [RUNNER...]
#
# PROGRAM is the varkel_test binary. Any further words are a command that runs
# it (an emulator and its options). Set VARKEL_TEST_CRLF=1 when the program
# ends its lines with CR LF.
set -u
export LC_ALL=C

if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM [RUNNER...]" >&2
    exit 2
fi
program=$1
shift
runner=("$@")
case $program in
/*) ;;
*) program=$PWD/$program ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2

"${runner[@]}" "$program" </dev/null >stdout.txt 2>stderr.txt
status=$?

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if [ "$status" -ne 0 ]; then
    fail "exit code $status, expected 0"
    tail -n 20 stderr.txt
fi

if [ "${VARKEL_TEST_CRLF:-0}" = 1 ]; then
    sed 's/\r$//' stdout.txt >report.txt
else
    cp stdout.txt report.txt
fi

if grep -q '^\*\*\* CHK' report.txt; then
    fail "failed checks reported:"
    grep -n '^\*\*\* CHK' report.txt | head -n 20
fi

mapfile -t lines <report.txt
n=0
expect_line() { # expect_line TEXT: the next line is exactly TEXT
    if [ "${lines[n]-}" != "$1" ]; then
        fail "line $((n + 1)): got '${lines[n]-<none>}', expected '$1'"
    fi
    n=$((n + 1))
}

# A space, "point count" and "run time" in CP932, five spaces between them.
expect_line $' \x93\x5F\x90\x94     \x89\xD2\x93\xAD\x8E\x9E\x8A\xD4'

eps_list=(1 5 10 20 50 100)
ranges=("0 100 0 200" "-100 0 -100 0" "0 1000 0 1000"
        "-5000 -1000 -6000 -2000" "-2000 500 -3000 1000" "-1000 1000 -1000 1000")
counts=(1 2 3 10 32 100 316 1000 3162 10000 31623)
time_re='^ *[0-9]+\.[0-9]{3}\)$'
range_lines=0
count_lines=0
for eps in "${eps_list[@]}"; do
    for r in 0 1 2 3 4 5; do
        # shellcheck disable=SC2086 # the range is four words on purpose
        expect_line "$(printf '%d)(xy) %5d %5d %5d %5d eps:%d' "$r" ${ranges[r]} "$eps")"
        range_lines=$((range_lines + 1))
        for count in "${counts[@]}"; do
            line=${lines[n]-<none>}
            head=$(printf '(%6d) (' "$count")
            rest=${line#"$head"}
            # The time is "%9.3f": at least nine characters, three decimals.
            if [ "$rest" = "$line" ] || ! [[ $rest =~ $time_re ]] || [ ${#rest} -lt 10 ]; then
                fail "line $((n + 1)): got '$line', expected '$head<time>)' for eps $eps range $r"
            fi
            n=$((n + 1))
            count_lines=$((count_lines + 1))
        done
    done
done

expect_line "Press Key"
if [ "${#lines[@]}" -ne "$n" ]; then
    fail "${#lines[@]} lines, expected $n"
fi
if [ "$(tail -c 9 stdout.txt)" != "Press Key" ]; then
    fail "the report does not end with 'Press Key' (without a line end)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures; the report began:"
    head -n 15 stdout.txt
    exit 1
fi
echo "varkel_test: $range_lines range lines, $count_lines count lines, no failed check"
