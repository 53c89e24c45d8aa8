#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, builds this example against
# the installed package (find_package(kq6082 COMPONENTS sim)) and runs it.
# Usage: check_installed.sh BUILD_DIR CXX_COMPILER
set -euo pipefail
build_dir=$1 cxx=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libkq6082.so.1' -printf '%h\n' | head -n 1)
export LD_LIBRARY_PATH=$libdir

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/instrument_test" --gtest_brief=1
