#!/usr/bin/env bash
# Builds the property fuzzers of the tool's command line and the simulator's
# state-file reader (clang-14, libFuzzer, ASan + UBSan) into build-fuzz/ and
# runs each for SECONDS (default 30). Exits non-zero on any finding; the input
# is saved in build-fuzz/property-findings/ (replay: the fuzzer with the file).
#
#   bash scripts/run-property-fuzz.sh        # 30 s each, as CI does
#
# (The SCPI side has its own: scripts/run-scpi-fuzz.sh.)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build_dir=${BUILD_DIR:-$top/build-fuzz}

BUILD_DIR=$build_dir "$top/scripts/build-fuzzers.sh" kq6082_cli_arguments_fuzzer \
  kq6082_state_file_fuzzer

findings=$build_dir/property-findings
mkdir -p "$findings"
run() {  # NAME SEEDS...
  local name=$1 log=$build_dir/$1.log corpus=$build_dir/$1-corpus status=0
  shift
  mkdir -p "$corpus"
  "$build_dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" "$corpus" "$@" >"$log" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ]; then
    grep -E 'kq6082 fuzz finding|ERROR: |SUMMARY: |Test unit written' "$log" | tail -20
    echo "$name: finding (exit $status); log: $log" >&2
    exit 1
  fi
  echo "$name: $(grep -E '^stat::number_of_executed_units' "$log" | grep -o '[0-9]*$') inputs," \
    "$(grep -E '^stat::average_exec_per_sec' "$log" | grep -o '[0-9]*$') a second, no finding"
}
run kq6082_cli_arguments_fuzzer
run kq6082_state_file_fuzzer "$top/fuzz/state_file_seeds"
