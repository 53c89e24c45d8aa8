#!/usr/bin/env bash
# Builds the fast API-sequence fuzzer (the library's own objects linked
# against an in-process libusb stand-in over the simulator's instrument
# model; clang-14, libFuzzer, ASan + UBSan) into build-fuzz/ and runs it for
# SECONDS (default 180) on one core, then prints libFuzzer's final
# statistics. Exits non-zero on any finding; the input that shows it is
# saved in build-fuzz/fast-findings/ (replay, printing every call:
# KQ6082_FUZZ_LOG=1 build-fuzz/fuzz/kq6082_fast_api_fuzzer FILE).
#
#   bash scripts/run-fast-fuzz.sh            # 3 minutes, as CI does
#   bash scripts/run-fast-fuzz.sh 3600       # an hour
#
# It starts from fuzz/corpus/ (the seeds and what earlier runs found) and
# keeps new inputs in build-fuzz/fast-corpus/; the tree stays untouched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-180}
build_dir=${BUILD_DIR:-$top/build-fuzz}

BUILD_DIR=$build_dir "$top/scripts/build-fuzzers.sh" kq6082_fast_api_fuzzer

fuzzer=$build_dir/fuzz/kq6082_fast_api_fuzzer
corpus=$build_dir/fast-corpus
findings=$build_dir/fast-findings
log=$build_dir/fast-fuzz.log
mkdir -p "$corpus" "$findings"

status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=512 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus" "$top/fuzz/corpus" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E 'kq6082 fuzz finding|ERROR: |SUMMARY: |Test unit written' "$log" | tail -20
  echo "fast fuzzer: finding (exit $status); log: $log; inputs: $findings/" >&2
  exit 1
fi
grep -E '^stat::|^Done ' "$log"
echo "fast fuzzer: no finding; corpus $(ls "$corpus" | wc -l) new inputs in $corpus"
