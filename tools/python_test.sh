#!/usr/bin/env bash
# Installs the Python package into a fresh virtual environment under build/
# and runs its test suites there:
#   tools/python_test.sh [PYTEST ARGUMENTS...]
# The environment comes from Debian's interpreter with the system packages
# visible (numpy, scipy, pytest, hypothesis, matplotlib, setuptools); pip
# builds with them and never reaches the network.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
venv=$repo/build/py-venv
work=$repo/build/py-tests

# Debian's packages for the build (headers, pybind11, setuptools) and the
# suites; deps.sh installs only what is missing.
"$repo/tools/deps.sh" python3-dev pybind11-dev python3-venv python3-setuptools python3-wheel \
  python3-numpy python3-scipy python3-matplotlib python3-pytest python3-hypothesis \
  python3-pandas python3-sklearn python3-dask python3-distributed python3-zarr

rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
(cd "$repo" && "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps .)

# From a folder of its own: the checkout is not on the path, so the tests
# import the installed package, and pytest and hypothesis keep their files there.
mkdir -p "$work"
cd "$work"
"$venv/bin/python" -c 'import varkel, sys; print("testing", varkel.__file__, file=sys.stderr)'
status=0
"$venv/bin/python" -m pytest -p no:cacheprovider "$repo/python/tests" "$@" || status=$?
# 5: nothing collected. Fine for a selection given on the command line, a fault for the whole suite.
if ((status == 5 && $# > 0)); then
  echo "no test matched the selection" >&2
  status=0
fi
exit "$status"
