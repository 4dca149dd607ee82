#!/usr/bin/env bash
# Runs the point-file driver on one case in a fresh temporary directory and
# compares its standard output, exit code and "odata.txt" with the expected bytes.
#
#   driver_test.sh DRIVER CASE
#
# CASE is a folder under cases/ (idata.txt, the expected stdout and status, and
# odata.txt when the run must write one) or one of the scripted cases below.
#
# VARKEL_EMULATOR    command words put before DRIVER, e.g. "wine"
# VARKEL_CRLF=1      the driver writes text with CR LF line ends (stdout and odata.txt)
# VARKEL_SANITIZED=1 the driver is built with the address sanitizer
#
# Exit code 0 passes, 1 fails, 77 skips.
set -euo pipefail

driver=$(realpath "$1")
case_name=$2
cases=$(dirname "$(realpath "$0")")/cases
read -r -a emulator <<<"${VARKEL_EMULATOR:-}"
# The driver must find its library through its own run path.
unset LD_LIBRARY_PATH

tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
work=$tmp/work
mkdir "$work"

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

# Expected text as the driver writes it on this platform.
as_text() {
  if [[ ${VARKEL_CRLF:-0} == 1 ]]; then sed 's/$/\r/' "$1"; else cat "$1"; fi
}

# Runs the driver in $work, standard input from /dev/null; sets $status.
run() {
  status=0
  (cd "$work" && exec "${emulator[@]}" "$driver" </dev/null >"$tmp/stdout" 2>"$tmp/stderr") || status=$?
}

# As run, for files that could keep the driver waiting: a run that has not
# ended after 20 s is killed and fails (exit code 124, or 137).
run_bounded() {
  status=0
  (cd "$work" && exec timeout -k 5 20 "$driver" </dev/null >"$tmp/stdout" 2>"$tmp/stderr") || status=$?
  [[ $status != 124 && $status != 137 ]] || fail "the driver was still running after 20 s"
}

# The user a run that must meet file permissions runs as: root writes through
# them. Prints nothing when no such user can be had (the case then skips).
unprivileged() {
  if [[ $(id -u) != 0 ]]; then
    echo self
  elif [[ ${#emulator[@]} == 0 ]] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    echo nobody
  fi
}

# As run, as the user that unprivileged named. The build may lie where that
# user cannot enter, so the program runs from a copy beside its library under
# $tmp, which the user can reach.
run_unprivileged() {
  if [[ $1 == self ]]; then
    run
    return
  fi
  local library
  library=$(ldd "$driver" | awk '$1 ~ /^libVARKEL_dll/ { print $3 }')
  [[ -f $library ]] || fail "no VARKEL_dll found for $driver"
  mkdir -p "$tmp/copy/bin" "$tmp/copy/lib"
  cp "$driver" "$tmp/copy/bin/"
  cp "$library" "$tmp/copy/lib/$(ldd "$driver" | awk '$1 ~ /^libVARKEL_dll/ { print $1 }')"
  chmod -R a+rX "$tmp/copy"
  chmod 755 "$tmp"
  status=0
  (cd "$work" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$tmp/copy/bin/$(basename "$driver")" \
    </dev/null >"$tmp/stdout" 2>"$tmp/stderr") || status=$?
}

expect_status() {
  [[ $status == "$1" ]] || fail "exit code $status, expected $1; stderr: $(cat "$tmp/stderr")"
}

# $1: a file holding the expected stdout before line-end conversion.
expect_stdout() {
  as_text "$1" | cmp -s - "$tmp/stdout" ||
    fail "stdout differs: $(od -c "$tmp/stdout" | head -n 20)"
}

# Expected stdout of a failure end with the message given as printf format and arguments.
expect_failure() {
  # shellcheck disable=SC2059
  printf "$@" >"$tmp/expected"
  printf 'Press Enter key\n' >>"$tmp/expected"
  expect_status 1
  expect_stdout "$tmp/expected"
}

expect_odata() {
  [[ -f $work/odata.txt ]] || fail "odata.txt was not written"
  as_text "$1" | cmp -s - "$work/odata.txt" || fail "odata.txt differs from $1"
}

# Nothing but these names may be left in $work (no temporary file among them).
expect_files() {
  local left
  left=$(cd "$work" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | paste -sd ' ')
  [[ $left == "$*" ]] || fail "files left: '$left', expected: '$*'"
}

# An earlier output, in bytes no run of the driver writes.
printf 'earlier output\r\n' >"$tmp/earlier"

put_earlier() {
  cp "$tmp/earlier" "$work/odata.txt"
}

expect_earlier() {
  cmp -s "$tmp/earlier" "$work/odata.txt" || fail "an earlier odata.txt was changed"
}

# Each folder case runs twice: in a directory holding only idata.txt, then
# over an earlier odata.txt, which a success replaces and a failure keeps.
folder_case() {
  local dir=$cases/$case_name expect_status_code
  read -r expect_status_code <"$dir/status"
  for round in fresh earlier; do
    rm -rf "${work:?}"/*
    cp "$dir/idata.txt" "$work/"
    [[ $round == fresh ]] || put_earlier
    run
    expect_status "$expect_status_code"
    expect_stdout "$dir/stdout"
    if [[ -f $dir/odata.txt ]]; then
      expect_odata "$dir/odata.txt"
      expect_files idata.txt odata.txt
    elif [[ $round == earlier ]]; then
      expect_earlier
      expect_files idata.txt odata.txt
    else
      expect_files idata.txt
    fi
  done
}

# Points in pairs one apart, pairs three apart: 500,000 groups of two.
write_pairs() {
  awk -v n="$1" 'BEGIN { print "0,0,2"; for (i = 0; i < n; i++) print 3 * int(i / 2) + i % 2 "," 7 }'
}

too_many='\x93\x5f\x97\xf1\x82\xaa%d\x8c\x8f\x82\xf0\x92\xb4\x82\xa6\x82\xbd\n'

case $case_name in
missing_idata)
  run
  expect_failure 'idata.txt OPEN ERROR!\n'
  expect_files
  ;;
limit_accepted)
  write_pairs 1000000 >"$work/idata.txt"
  LC_ALL=C awk -v count="$(printf '\x83\x4f\x83\x8b\x81\x5b\x83\x76\x90\x94')" \
    -v number="$(printf '\x83\x4f\x83\x8b\x81\x5b\x83\x76\x94\xd4\x8d\x86')" \
    -v bits="$(printf '\x83\x72\x83\x62\x83\x67\x90\x94')" 'BEGIN {
      printf "%s=%d\n", count, 500000
      for (g = 1; g <= 500000; g++)
        printf "%s=%d,%s=2\n%d,%d,7\n%d,%d,7\n", number, g, bits, 2 * g, 3 * (g - 1), 2 * g + 1, 3 * (g - 1) + 1
    }' >"$tmp/odata.expected"
  run
  expect_status 0
  expect_stdout /dev/null
  expect_odata "$tmp/odata.expected"
  ;;
limit_refused)
  { write_pairs 1000000; echo "5,5"; } >"$work/idata.txt"
  run
  expect_failure "$too_many" 1000000
  expect_files idata.txt
  ;;
limit_refused_empty_last)
  { write_pairs 1000000; echo; } >"$work/idata.txt"
  run
  expect_failure "$too_many" 1000000
  expect_files idata.txt
  ;;
grouping_fails)
  # Too little memory for the library's arrays, ample for the program itself.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  write_pairs 1000000 >"$work/idata.txt"
  status=0
  if [[ ${VARKEL_SANITIZED:-0} == 1 ]]; then
    (cd "$work" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:allocator_may_return_null=1:max_allocation_size_mb=8" \
      exec "$driver" </dev/null >"$tmp/stdout" 2>"$tmp/stderr") || status=$?
  else
    (cd "$work" && ulimit -v 40000 && exec "$driver" </dev/null >"$tmp/stdout" 2>"$tmp/stderr") ||
      status=$?
  fi
  expect_failure ''
  expect_files idata.txt
  ;;
output_is_directory)
  cp "$cases/ok_sample13/idata.txt" "$work/"
  mkdir "$work/odata.txt"
  run
  expect_failure 'odata.txt OPEN ERROR!\n'
  [[ -d $work/odata.txt && -z $(ls -A "$work/odata.txt") ]] || fail "the directory odata.txt was changed"
  expect_files idata.txt odata.txt
  ;;
directory_read_only)
  user=$(unprivileged)
  [[ -n $user ]] || exit 77
  cp "$cases/ok_sample13/idata.txt" "$work/"
  chmod a-w "$work"
  run_unprivileged "$user"
  chmod u+w "$work"
  expect_failure 'odata.txt OPEN ERROR!\n'
  expect_files idata.txt
  ;;
output_read_only)
  # A read-only odata.txt in a writable directory is refused, not replaced.
  user=$(unprivileged)
  [[ -n $user ]] || exit 77
  cp "$cases/ok_sample13/idata.txt" "$work/"
  put_earlier
  chmod 444 "$work/odata.txt"
  chmod 777 "$work"
  run_unprivileged "$user"
  expect_failure 'odata.txt OPEN ERROR!\n'
  expect_earlier
  [[ ! -w $work/odata.txt || $user != self ]] || fail "odata.txt became writable"
  [[ $(stat -c %a "$work/odata.txt") == 444 ]] || fail "odata.txt changed its mode"
  expect_files idata.txt odata.txt
  ;;
planted_temp)
  # Names a temporary file could have had, planted beforehand: a link to a
  # file elsewhere and a read-only file. Neither is followed nor changed.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  printf 'not yours\n' >"$tmp/elsewhere"
  for planted in link read_only; do
    rm -rf "${work:?}"/*
    cp "$cases/ok_sample13/idata.txt" "$work/"
    for name in odata.txt.tmp odata.txt.0 odata.txt.XXXXXX; do
      if [[ $planted == link ]]; then
        ln -s "$tmp/elsewhere" "$work/$name"
      else
        printf 'leftover\n' >"$work/$name"
        chmod 444 "$work/$name"
      fi
    done
    run
    expect_status 0
    expect_stdout /dev/null
    expect_odata "$cases/ok_sample13/odata.txt"
    [[ ! -L $work/odata.txt ]] || fail "odata.txt is a link"
    [[ $(cat "$tmp/elsewhere") == "not yours" ]] || fail "a linked file was written ($planted)"
    for name in odata.txt.tmp odata.txt.0 odata.txt.XXXXXX; do
      if [[ $planted == link ]]; then
        [[ -L $work/$name ]] || fail "the planted link $name is gone"
      else
        [[ $(cat "$work/$name") == leftover ]] || fail "the leftover $name changed"
      fi
    done
    expect_files idata.txt odata.txt odata.txt.0 odata.txt.XXXXXX odata.txt.tmp
  done
  ;;
write_fails)
  # No byte can be written (file size limit 0): a short output fails when it
  # is closed, a long one while it is written. The run removes its own file.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  for points in 13 50000; do
    rm -rf "${work:?}"/*
    write_pairs "$points" >"$work/idata.txt"
    put_earlier
    # The limit holds for every file the run writes: its messages go through a pipe.
    set +e
    (cd "$work" && ulimit -f 0 && trap '' XFSZ && exec "$driver" </dev/null 2>/dev/null) | cat >"$tmp/stdout"
    status=${PIPESTATUS[0]}
    set -e
    expect_failure 'odata.txt WRITE ERROR!\n'
    expect_earlier
    expect_files idata.txt odata.txt
  done
  ;;
output_not_regular)
  # A fifo (with a reader, or none), a socket and a device in the output's
  # place are refused unopened and left as they were; a reader of the fifo
  # sees neither data nor its end.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  for kind in fifo_read fifo socket device; do
    rm -rf "${work:?}"/*
    cp "$cases/ok_sample13/idata.txt" "$work/"
    case $kind in
    fifo*) mkfifo "$work/odata.txt" ;;
    socket) /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/odata.txt" ;;
    device) ln -s /dev/null "$work/odata.txt" ;;
    esac
    # Read and write ends held open here, so opening the fifo never waits.
    [[ $kind != fifo_read ]] || exec 3<>"$work/odata.txt"
    run_bounded
    if [[ $kind == fifo_read ]]; then
      ! read -r -t 0 -u 3 || fail "the fifo received data"
      exec 3>&-
    fi
    expect_failure 'odata.txt OPEN ERROR!\n'
    case $kind in
    fifo*) [[ -p $work/odata.txt ]] ;;
    socket) [[ -S $work/odata.txt ]] ;;
    device) [[ -L $work/odata.txt && $(readlink "$work/odata.txt") == /dev/null ]] ;;
    esac || fail "the $kind odata.txt was replaced"
    expect_files idata.txt odata.txt
  done
  ;;
input_not_regular)
  # A fifo that no one writes, a socket and a device are refused at once,
  # and nothing is written.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  for kind in fifo socket device; do
    rm -rf "${work:?}"/*
    case $kind in
    fifo) mkfifo "$work/idata.txt" ;;
    socket) /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/idata.txt" ;;
    device) ln -s /dev/null "$work/idata.txt" ;;
    esac
    run_bounded
    expect_failure 'idata.txt OPEN ERROR!\n'
    expect_files idata.txt
  done
  ;;
size_limit)
  # The file-size limit with its signal left as it comes: the write must fail
  # rather than kill the run, which then removes its own file.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  for points in 13 50000; do
    rm -rf "${work:?}"/*
    write_pairs "$points" >"$work/idata.txt"
    put_earlier
    set +e
    (cd "$work" && ulimit -f 0 && trap - XFSZ && exec "$driver" </dev/null 2>"$tmp/stderr") | cat >"$tmp/stdout"
    status=${PIPESTATUS[0]}
    set -e
    expect_failure 'odata.txt WRITE ERROR!\n'
    expect_earlier
    expect_files idata.txt odata.txt
  done
  ;;
killed_writer | killed_writer_named)
  # The program killed at random moments of a run that writes a large output.
  # Its output has no name until complete, so nothing but idata.txt and one
  # whole odata.txt (the earlier one or the new) is ever left. Where the file
  # system cannot make a file without a name (forced here by a preloaded
  # stand-in for open), a temporary file carrying the dead run's pid may be
  # left, and the next run removes it. VARKEL_KILLS sets the number of kills.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  preload=()
  if [[ $case_name == killed_writer_named ]]; then
    [[ ${VARKEL_SANITIZED:-0} == 0 ]] && command -v cc >/dev/null || exit 77
    cat >"$tmp/no_tmpfile.c" <<'SHIM'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
static int pass(const char *symbol, const char *path, int flags, va_list args)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*next)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, symbol);
    return next(path, flags, va_arg(args, int));
}
int open(const char *path, int flags, ...) { va_list a; va_start(a, flags); int fd = pass("open", path, flags, a); va_end(a); return fd; }
int open64(const char *path, int flags, ...) { va_list a; va_start(a, flags); int fd = pass("open64", path, flags, a); va_end(a); return fd; }
SHIM
    cc -shared -fPIC -o "$tmp/no_tmpfile.so" "$tmp/no_tmpfile.c" -ldl || exit 77
    preload=(env "LD_PRELOAD=$tmp/no_tmpfile.so")
  fi
  write_pairs 1000000 >"$work/idata.txt"
  # One whole run: the new output, and how long a run takes (microseconds).
  started=$(date +%s%N)
  (cd "$work" && exec "${preload[@]}" "$driver" </dev/null >/dev/null 2>&1) || fail "the whole run failed"
  span=$((($(date +%s%N) - started) / 1000 + 1))
  mv "$work/odata.txt" "$tmp/complete"
  kills=${VARKEL_KILLS:-30}
  seed=${VARKEL_SEED:-$RANDOM}
  echo "seed $seed, $kills kills over $span us"
  RANDOM=$seed
  named_left=0
  killed=" "
  for ((k = 0; k < kills; k++)); do
    put_earlier
    delay=$(((RANDOM * 32768 + RANDOM) % span))
    (cd "$work" && exec "${preload[@]}" "$driver" </dev/null >/dev/null 2>&1) &
    pid=$!
    sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    killed+="$pid "
    cmp -s "$tmp/earlier" "$work/odata.txt" || cmp -s "$tmp/complete" "$work/odata.txt" ||
      fail "kill $k after $delay us: odata.txt is neither the earlier output nor the whole new one"
    # A run that is killed may leave its own named file; the next run that
    # gets as far as writing removes it.
    for left in "$work"/odata.txt.*; do
      [[ -e $left ]] || continue
      owner=${left#"$work/odata.txt.tmp-"}
      owner=${owner%-????????}
      [[ $case_name == killed_writer_named && $killed == *" $owner "* && $left == "$work/odata.txt.tmp-$owner-"???????? ]] ||
        fail "kill $k after $delay us: $(basename "$left") is left"
      [[ $owner != "$pid" ]] || named_left=$((named_left + 1))
    done
    if [[ $case_name == killed_writer ]]; then
      expect_files idata.txt odata.txt
    fi
  done
  echo "$named_left of $kills kills left a temporary file"
  # A whole run removes what the killed ones left.
  (cd "$work" && exec "${preload[@]}" "$driver" </dev/null >/dev/null 2>&1) || fail "the last run failed"
  cmp -s "$tmp/complete" "$work/odata.txt" || fail "the last run's output differs"
  expect_files idata.txt odata.txt
  ;;
abandoned_temp)
  # Temporary files of odata.txt whose writer is gone are removed by the next
  # run; a live writer's, a link and names of another pattern are kept.
  [[ ${#emulator[@]} == 0 ]] || exit 77
  cp "$cases/ok_sample13/idata.txt" "$work/"
  sh -c 'exit 0' &
  gone=$!
  wait "$gone"
  ! kill -0 "$gone" 2>/dev/null || exit 77
  printf 'not yours\n' >"$tmp/elsewhere"
  printf 'abandoned\n' >"$work/odata.txt.tmp-$gone-abcdEFGH"
  printf 'abandoned\n' >"$work/odata.txt.tmp-$gone-12345678"
  printf 'live\n' >"$work/odata.txt.tmp-$$-abcdEFGH"
  ln -s "$tmp/elsewhere" "$work/odata.txt.tmp-$gone-linkLINK"
  printf 'other\n' >"$work/odata.txt.tmp-$gone-short"
  printf 'other\n' >"$work/other.txt.tmp-$gone-abcdEFGH"
  run
  expect_status 0
  expect_odata "$cases/ok_sample13/odata.txt"
  expect_files idata.txt odata.txt "odata.txt.tmp-$$-abcdEFGH" "odata.txt.tmp-$gone-linkLINK" \
    "odata.txt.tmp-$gone-short" "other.txt.tmp-$gone-abcdEFGH"
  [[ $(cat "$tmp/elsewhere") == "not yours" ]] || fail "the linked file changed"
  ;;
private_build)
  # The permission cases, with the program in a folder only its owner may
  # enter (a checkout under a fresh mktemp -d folder).
  [[ $(id -u) == 0 && -n $(unprivileged) ]] || exit 77
  mkdir -m 700 "$tmp/private"
  mkdir "$tmp/private/bin" "$tmp/private/lib"
  cp "$driver" "$tmp/private/bin/"
  library=$(ldd "$driver" | awk '$1 ~ /^libVARKEL_dll/ { print $3 }')
  cp "$library" "$tmp/private/lib/$(ldd "$driver" | awk '$1 ~ /^libVARKEL_dll/ { print $1 }')"
  for inner in output_read_only directory_read_only; do
    bash "$0" "$tmp/private/bin/$(basename "$driver")" "$inner" || fail "$inner failed"
  done
  ;;
library_missing)
  # A copy of the program with no library where its run path points.
  mkdir "$tmp/bin"
  cp "$driver" "$tmp/bin/"
  driver=$tmp/bin/$(basename "$driver")
  cp "$cases/ok_sample13/idata.txt" "$work/"
  run
  [[ $status != 0 && $status != 1 ]] || fail "the program started (exit code $status)"
  grep -q VARKEL_dll "$tmp/stderr" || fail "no word of the missing library: $(cat "$tmp/stderr")"
  expect_stdout /dev/null
  expect_files idata.txt
  ;;
*)
  [[ -d $cases/$case_name ]] || fail "no such case"
  folder_case
  ;;
esac
echo "ok ($case_name)"
