#!/usr/bin/env bash
# Installs the build tree into a scratch root, builds this example against
# the installed package (find_package(kq6082 COMPONENTS sim)) and runs it.
# Usage: check_installed.sh BUILD_DIR CXX_COMPILER
set -euo pipefail
build_dir=$1 cxx=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../../tests/install/scratch_install.sh
. "$here/../../tests/install/scratch_install.sh"
scratch_install "$build_dir" "$work/root"
export LD_LIBRARY_PATH=$libdir

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/instrument_test" --gtest_brief=1
