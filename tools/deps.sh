#!/usr/bin/env bash
# Installs what building and testing varkel needs, when it is missing:
#   deps.sh [--windows] [PACKAGE...]
# Runs as root (apt-get); with nothing missing it installs nothing.
set -euo pipefail

want=(cmake g++ clang libclang-rt-14-dev libgtest-dev valgrind)
# --windows: the cross compiler and Wine of the Windows build instead.
if [[ ${1:-} == --windows ]]; then
  shift
  want=(cmake g++-mingw-w64-x86-64-posix wine wine64)
fi
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${want[@]}" "$@"; do
  have "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
