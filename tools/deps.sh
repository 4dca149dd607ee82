#!/usr/bin/env bash
# Installs what a part of varkel's work needs, when it is missing:
#   deps.sh                 build the libraries and the driver (cmake, g++)
#   deps.sh --test          everything the test suites, the sanitizers, the
#                           fuzzers, valgrind, the consumers and Python need
#   deps.sh --bench         the benchmark's baselines and tools
#   deps.sh --windows       the cross compiler and Wine of the Windows build
#   deps.sh ... PACKAGE...  and these Debian packages too
# Runs as root (apt-get); with nothing missing it installs nothing.
set -euo pipefail

build=(cmake g++ make)
test=(libgtest-dev valgrind clang libclang-rt-14-dev pkgconf
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel pybind11-dev
  python3-numpy python3-pytest python3-hypothesis python3-matplotlib python3-scipy
  python3-dask python3-distributed python3-pandas python3-zarr python3-sklearn python3-skimage)
bench=(libopencv-imgproc-dev python3-opencv gnuplot-nox hyperfine linux-perf python3-skimage)
windows=(cmake g++-mingw-w64-x86-64-posix wine wine64)

want=("${build[@]}")
while [[ ${1:-} == --* ]]; do
  case $1 in
  --test) want+=("${test[@]}") ;;
  --bench) want+=("${bench[@]}") ;;
  --windows) want=("${windows[@]}") ;;
  *) echo "deps.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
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
