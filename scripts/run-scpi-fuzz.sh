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

BUILD_DIR=$build_dir bash scripts/build-fuzzers.sh scpi_fuzz -- -DKQ6082_BUILD_FUZZERS=OFF \
  -DKQ6082_BUILD_SCPI_FUZZ=ON -DKQ6082_BUILD_SIM=OFF

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
corpus="$build_dir/scpi-corpus"
mkdir -p "$corpus"
"$build_dir/server/fuzz/scpi_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$corpus" server/fuzz/corpus
