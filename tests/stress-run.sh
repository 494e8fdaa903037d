#!/usr/bin/env bash
# Shows that no test's verdict depends on the machine's load: runs the normal
# suite and the ThreadSanitizer suite (the threaded tests) ROUNDS times in a
# row (default 3) while stress-ng keeps every processor busy, and says how
# each round went. Builds both first, without the load.
#
#   tests/stress-run.sh [ROUNDS]
#
# Logs: test-logs/stress-ROUND-normal.log and test-logs/stress-ROUND-tsan.log.
# Exits 1 when any round failed.
set -uo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
jobs=$(nproc)
logs=$PWD/test-logs
mkdir -p "$logs"

./setup.sh build -DKDL_WERROR=ON || exit 1
./setup.sh build-tsan --only threaded-tests -DKDL_SANITIZE=thread -DKDL_WERROR=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" ||
  exit 1

# One busy worker per processor, at the tests' own priority.
stress-ng --cpu "$jobs" --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null' EXIT

failed=0
for ((round = 1; round <= rounds; ++round)); do
  for suite in normal tsan; do
    log=$logs/stress-$round-$suite.log
    start=$SECONDS
    if [ "$suite" = normal ]; then
      ctest --test-dir build --output-on-failure -j"$jobs" >"$log" 2>&1
    else
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threaded >"$log" 2>&1
    fi
    status=$?
    result=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -n 1)
    echo "round $round, $suite suite: ${result:-no summary (status $status)}, $((SECONDS - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
    if ((status != 0)); then
      failed=1
      grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log"
    fi
  done
done
if ((failed)); then
  echo "stress run: FAILED (logs in test-logs/)"
else
  echo "stress run: all $rounds rounds passed under load"
fi
exit "$failed"
