#!/usr/bin/env bash
# Builds libFuzzer targets with clang-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer into BUILD_DIR (default build-fuzz/), after
# installing what the fuzzers and the parts they drive need. The run-*-fuzz.sh
# scripts start here.
#
#   scripts/build-fuzzers.sh TARGET... [-- CMAKE_OPTION...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$top/build-fuzz}
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  targets+=("$1")
  shift
done
[ $# -eq 0 ] || shift
[ ${#targets[@]} -gt 0 ] || { echo "usage: $0 TARGET... [-- CMAKE_OPTION...]" >&2; exit 2; }

"$top/scripts/install-deps.sh" library simulator tool server fuzzers
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKQ6082_BUILD_FUZZERS=ON -DKQ6082_SANITIZE=address,undefined \
  -DKQ6082_BUILD_TESTS=OFF -DKQ6082_BUILD_EXAMPLES=OFF "$@" >/dev/null
cmake --build "$build_dir" --target "${targets[@]}" -j "$(nproc)"
