#!/usr/bin/env bash
# Builds everything and runs the quickstart example against one simulated
# instrument with serial 10000001.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
BUILD_DIR=${BUILD_DIR:-$top/build} "$top/scripts/build.sh" >/dev/null
build_dir=${BUILD_DIR:-$top/build}
exec "$build_dir/sim/kq6082-sim" --serial 10000001 -- "$build_dir/examples/quickstart"
