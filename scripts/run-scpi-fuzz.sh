#!/usr/bin/env bash
# Fuzzes the SCPI side of kq6082-scpid (framing, parser, command tree) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, in its own
# build directory, for a bounded time.
#
#   bash scripts/run-scpi-fuzz.sh [SECONDS]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build_dir="${BUILD_DIR:-build-scpi-fuzz}"

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ6082_SANITIZE=address,undefined \
  -DKQ6082_BUILD_SCPI_FUZZ=ON -DKQ6082_BUILD_SIM=OFF -DKQ6082_BUILD_TESTS=OFF \
  -DKQ6082_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" --target scpi_fuzz -j2

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
corpus="$build_dir/scpi-corpus"
mkdir -p "$corpus"
"$build_dir/server/fuzz/scpi_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$corpus" server/fuzz/corpus
