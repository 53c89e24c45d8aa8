#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Extra arguments go to
# cmake's configure step (e.g. -DKQ6082_SANITIZE=address,undefined with
# BUILD_DIR=build-asan).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build_dir=${BUILD_DIR:-$top/build}
BUILD_DIR=$build_dir "$top/scripts/build.sh" "$@"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
