#!/usr/bin/env bash
# Installs the Python package the way a user does, into a fresh virtual
# environment (`pip install --no-build-isolation ./python`; pytest, tqdm and
# setuptools come from Debian through --system-site-packages, no index is
# used), and runs its tests against that installed copy, with the library and
# kq6082-sim of a build directory.
# Usage: check-python-package.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work" "$source_dir/python/build" "$source_dir"/python/*.egg-info' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation ./python

export KQ6082_LIBRARY=$build_dir/src/libkq6082.so.1
export KQ6082_SIM=$build_dir/sim/kq6082-sim
export KQ6082_LOCK_DIR=$work
unset PYTHONPATH
cd "$work"  # nothing of the source tree on the path: the installed copy is tested
"$work/venv/bin/python" -c '
import sys, kq6082
assert kq6082.__file__.startswith(sys.prefix), f"not the installed copy: {kq6082.__file__}"'

# What a user would type first.
"$KQ6082_SIM" --serial 10000001 -- "$work/venv/bin/python" -c '
import kq6082
with kq6082.open() as k: k.set_frequency(2_400_000_000); print(k.temperature())'

"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/python/tests"
