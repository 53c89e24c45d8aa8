#!/usr/bin/env bash
# Installs every dependency, builds everything and runs the whole test suite.
# Extra arguments go to cmake's configure step (e.g.
# -DKQ6082_SANITIZE=address,undefined with BUILD_DIR=build-asan). The parts
# are turned on by name, so that a build directory the quickstart configured
# with them off builds them all here.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build_dir=${BUILD_DIR:-$top/build}
BUILD_DIR=$build_dir "$top/scripts/build.sh" -DKQ6082_BUILD_SIM=ON -DKQ6082_BUILD_TESTS=ON \
  -DKQ6082_BUILD_CLI=ON -DKQ6082_BUILD_SERVER=ON -DKQ6082_BUILD_EXAMPLES=ON "$@"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
