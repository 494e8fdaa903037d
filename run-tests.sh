#!/usr/bin/env bash
# Runs every test, in five stages:
#   1. the normal build (gcc, warnings as errors) and its whole suite;
#   2. the suite again under AddressSanitizer + UndefinedBehaviorSanitizer
#      (clang, which also checks the lock annotations), all but the tests
#      labelled "browser", whose time is the browser's own;
#   3. the fuzzers for a bounded time each (FUZZ_SECONDS, default 60);
#   4. the threaded code under ThreadSanitizer: only the tests labelled
#      "threaded" and what they need are built and run;
#   5. the target side cross-built for 32-bit ARM, its tests under qemu-arm.
#
#   ./run-tests.sh [STAGE...]     stages by number or name (build, asan, fuzz,
#                                 tsan, armhf); default: all five
#
# Every stage runs even when an earlier one failed. Each prints its time and
# result as it ends, its whole output is kept in test-logs/STAGE.log, and a
# table at the end sums them up. Exits 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)
# Most tests spend their time waiting on processes, sockets and the browser,
# and none depends on the machine's load: two per processor keep it busy.
test_jobs=$((jobs * 2))
logs=$root/test-logs
mkdir -p "$logs"
fuzz_seconds=${FUZZ_SECONDS:-60}

# The sanitizer builds keep line tables only (-g1): enough for their stack
# traces, and much quicker to compile and link than full debugging data.
# lld links their hundred-odd test programs in about half the time.
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

stage_build() {
  ./setup.sh build -DKDL_WERROR=ON || return
  ctest --test-dir build --output-on-failure -j"$test_jobs"
}

stage_asan() {
  ./setup.sh build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKDL_SANITIZE=address,undefined -DKDL_WERROR=ON "${sanitizer_flags[@]}" || return
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$test_jobs" -LE browser
}

stage_fuzz() {
  # The fuzzers' build needs the Debian packages the first stage installs.
  ./setup.sh --packages-only || return
  fuzz/run.sh "$fuzz_seconds"
}

# Only what the threaded tests need is built: ThreadSanitizer has nothing to
# find in single-threaded code, and building all of it again costs minutes.
stage_tsan() {
  ./setup.sh build-tsan --only threaded-tests -DKDL_SANITIZE=thread -DKDL_WERROR=ON \
    "${sanitizer_flags[@]}" || return
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" -L threaded
}

stage_armhf() {
  ./setup.sh build-armhf --target armhf -DKDL_WERROR=ON || return
  ctest --test-dir build-armhf --output-on-failure -j"$test_jobs"
}

declare -A titles=(
  [build]="build and test"
  [asan]="AddressSanitizer + UndefinedBehaviorSanitizer"
  [fuzz]="fuzzers (${fuzz_seconds} s each)"
  [tsan]="ThreadSanitizer (threaded tests)"
  [armhf]="ARM (armhf) cross build, tests under qemu-arm"
)
all_stages=(build asan fuzz tsan armhf)

# Passed and failed counts of a stage from its log: ctest's summary lines,
# or the fuzzers' own verdict lines. A stage that failed without a failed
# test (a build error, say) counts as one failure.
count_results() {
  local log=$1 status=$2 passed=0 failed=0 line total bad
  while IFS= read -r line; do
    if [[ $line =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      bad=${BASH_REMATCH[1]}
      total=${BASH_REMATCH[2]}
      passed=$((passed + total - bad))
      failed=$((failed + bad))
    elif [[ $line =~ ^==\ [a-z_]+\ passed$ ]]; then
      passed=$((passed + 1))
    elif [[ $line =~ ^==\ [a-z_]+\ FAILED ]]; then
      failed=$((failed + 1))
    fi
  done <"$log"
  ((status == 0 || failed > 0)) || failed=1
  echo "$passed $failed"
}

selected=()
for arg in "$@"; do
  case $arg in
    1 | build) selected+=(build) ;;
    2 | asan) selected+=(asan) ;;
    3 | fuzz) selected+=(fuzz) ;;
    4 | tsan) selected+=(tsan) ;;
    5 | armhf) selected+=(armhf) ;;
    -h | --help)
      sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "run-tests: unknown stage \"$arg\" (build, asan, fuzz, tsan, armhf or 1 to 5)" >&2
      exit 2
      ;;
  esac
done
((${#selected[@]})) || selected=("${all_stages[@]}")

summary=()
sum_passed=0
sum_failed=0
run_start=$SECONDS
for stage in "${selected[@]}"; do
  log=$logs/$stage.log
  echo "== ${titles[$stage]}"
  start=$SECONDS
  "stage_$stage" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  seconds=$((SECONDS - start))
  read -r passed failed < <(count_results "$log" "$status")
  verdict=passed
  ((failed == 0)) || verdict=FAILED
  echo "== ${titles[$stage]}: $verdict, $passed passed, $failed failed, ${seconds} s (log: test-logs/$stage.log)"
  summary+=("$(printf '%-50s %-7s %7d %7d %7d' "${titles[$stage]}" "$verdict" "$passed" "$failed" "$seconds")")
  sum_passed=$((sum_passed + passed))
  sum_failed=$((sum_failed + failed))
done

echo
printf '%-50s %-7s %7s %7s %7s\n' stage result passed failed seconds
printf '%s\n' "${summary[@]}"
printf '%-50s %-7s %7d %7d %7d\n' "all stages" "" "$sum_passed" "$sum_failed" $((SECONDS - run_start))
echo "$sum_passed passed, $sum_failed failed"
((sum_failed == 0))
