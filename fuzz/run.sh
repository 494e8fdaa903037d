#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one for
# a bounded time, starting from its seed corpus in fuzz/corpus/.
#
#   fuzz/run.sh [SECONDS [TARGET...]]
#
# SECONDS is the time per target (default 60); TARGET is page_parser_fuzz or
# protocol_fuzz (default: both). Inputs found to add coverage are kept in
# build-fuzz/fuzz-corpus/<target>/ and reused by the next run; an input that
# crashes, leaks, hangs or trips a sanitizer is written to
# build-fuzz/fuzz-artifacts/<target>/ and the script exits with status 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(page_parser_fuzz protocol_fuzz)
build=$root/build-fuzz

# Coverage for the fuzzer in every object, the engine's included.
coverage=-fsanitize=fuzzer-no-link
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$coverage" -DCMAKE_CXX_FLAGS="$coverage" \
  -DKDL_SANITIZE=address,undefined -DKDL_BENCHMARKS=OFF -DKDL_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Seed corpus, dictionary and extra options of each target. The page parser
# also starts from the real screen pages of the tests (tests/pages/).
declare -A seeds=([page_parser_fuzz]=page [protocol_fuzz]=protocol)
declare -A extra_seeds=([page_parser_fuzz]="$root/tests/pages" [protocol_fuzz]="")
declare -A extra=([page_parser_fuzz]="" [protocol_fuzz]="-close_fd_mask=3")

sandbox=$(mktemp -d /tmp/kdl-fuzz-XXXXXX)
trap 'rm -rf "$sandbox" "$sandbox-victim" "$sandbox-input"' EXIT

failed=0

# The protocol target's sandbox must keep a request from writing outside its
# folder: a fuzzed save once replaced a system program through a new file
# and a rename. One input that saves over, and loads from, a file beside the
# sandbox must leave that file as it was.
sandbox_holds() {
  local victim=$sandbox-victim input=$sandbox-input status=0
  printf 'left alone\n' >"$victim"
  printf '<PPID>1</PPID>\n<client>\n<variable>\n<put>\n:a=b\n</put>\n<save>\n%s\n</save>\n<load>\n%s\n</load>\n</variable>\n</client>\n' \
    "$victim" "$victim" >"$input"
  KDL_FUZZ_SANDBOX=$sandbox ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/protocol_fuzz" "$input" \
    >"$build/fuzz-logs/sandbox-check.log" 2>&1 || status=$?
  [ "$(cat "$victim")" = "left alone" ] && [ "$(find "$(dirname "$victim")" -maxdepth 1 \
    -name ".$(basename "$victim").*" | wc -l)" -eq 0 ] && ((status == 0))
  local held=$?
  rm -f "$victim" "$input"
  return $held
}
# One target's whole run: its sandbox check, then SECONDS of fuzzing in its
# own scratch folder. Prints its verdict; returns 1 when it failed.
fuzz_target() {
  local target=$1 name corpus artifacts log status=0
  if [ "$target" = protocol_fuzz ]; then
    if sandbox_holds; then
      echo "== protocol_fuzz: the sandbox keeps a save from replacing a file outside it"
    else
      echo "== protocol_fuzz FAILED: a request wrote outside the sandbox (see $build/fuzz-logs/sandbox-check.log)"
      return 1
    fi
  fi
  name=${seeds[$target]:?unknown target $target}
  corpus=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$sandbox/$target"
  # shellcheck disable=SC2086  # extra options are separate words
  KDL_FUZZ_SANDBOX=$sandbox/$target \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -max_len=8192 -dict="$root/fuzz/$name.dict" -artifact_prefix="$artifacts/" \
    -print_final_stats=1 ${extra[$target]} "$corpus" "$root/fuzz/corpus/$name" ${extra_seeds[$target]} \
    >"$log" 2>&1 || status=$?
  tail -n 15 "$log"
  if ((status != 0)) ||
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
    echo "== $target FAILED (status $status); full log: $log; inputs: $artifacts/"
    return 1
  fi
  echo "== $target passed"
}

# Each fuzzer is one process: with a processor for each, they run side by
# side, each for its full time, and their reports are printed in turn.
mkdir -p "$build/fuzz-logs"
declare -A pids statuses
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  fuzz_target "$target" >"$sandbox/$target.report" 2>&1 &
  pids[$target]=$!
  if (($(nproc) <= ${#pids[@]})); then
    statuses[$target]=0
    wait "${pids[$target]}" || statuses[$target]=1
  fi
done
for target in "${targets[@]}"; do
  if [ -z "${statuses[$target]:-}" ]; then
    statuses[$target]=0
    wait "${pids[$target]}" || statuses[$target]=1
  fi
  cat "$sandbox/$target.report"
  ((statuses[$target] == 0)) || failed=1
done
exit "$failed"
