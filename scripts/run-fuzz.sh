#!/usr/bin/env bash
# Builds the API-sequence fuzzer (clang, libFuzzer, ASan + UBSan) into
# build-fuzz/ and runs it for SECONDS (default 180) against simulated
# instruments. Exits non-zero on any finding; the input that shows it is
# saved in build-fuzz/findings/ (replay: build-fuzz/fuzz/kq6082_api_fuzzer FILE).
#
#   bash scripts/run-fuzz.sh            # about 3 minutes, as CI does
#   bash scripts/run-fuzz.sh 3600       # an hour
#
# The run is cut into rounds of at most ROUND seconds (default 300) and
# ROUND_RUNS inputs (default 2000), each a new process on the same corpus:
# umockdev keeps a descriptor and about 100 KiB for every simulated
# instrument ever added and allows only about 50 failed opens per process, so
# one process must not live too long. (Each round first replays the corpus,
# so rounds should not be short either.)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-180}
round=${ROUND:-300}
round_runs=${ROUND_RUNS:-2000}
build_dir=${BUILD_DIR:-$top/build-fuzz}

BUILD_DIR=$build_dir "$top/scripts/build-fuzzers.sh" kq6082_api_fuzzer

fuzzer=$build_dir/fuzz/kq6082_api_fuzzer
corpus=$build_dir/corpus      # what the runs found; the seeds stay untouched
findings=$build_dir/findings
log=$build_dir/fuzz.log
mkdir -p "$corpus" "$findings"
: >"$log"

start=$SECONDS
executions=0
rounds=0
while [ $((SECONDS - start)) -lt "$seconds" ]; do
  left=$((seconds - (SECONDS - start)))
  [ "$left" -lt "$round" ] && this=$left || this=$round
  status=0
  "$fuzzer" -max_total_time="$this" -runs="$round_runs" -timeout=60 -max_len=512 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$top/fuzz/corpus/seeds" >>"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)
  executions=$((executions + runs))
  rounds=$((rounds + 1))
  if [ "$status" -ne 0 ]; then
    grep -E 'kq6082 fuzz finding|ERROR: |SUMMARY: |Test unit written' "$log" | tail -20
    echo "fuzzer: finding after $((SECONDS - start)) s (exit $status); log: $log; inputs: $findings/" >&2
    exit 1
  fi
done
elapsed=$((SECONDS - start))
echo "fuzzer: $executions executions in $elapsed s ($((executions / (elapsed > 0 ? elapsed : 1))) per second)," \
  "$rounds rounds, corpus $(ls "$corpus" | wc -l) inputs, no finding"
