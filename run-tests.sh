#!/usr/bin/env bash
# Runs every test: the normal build with warnings as errors, the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer (clang, which also
# checks the lock annotations), the fuzzers for a bounded time, and the whole
# suite under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

echo "== build and test"
./setup.sh build -DKDL_WERROR=ON
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
./setup.sh build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKDL_SANITIZE=address,undefined -DKDL_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== Fuzzers (one minute each; fuzz/run.sh SECONDS runs them longer)"
fuzz/run.sh 60

echo "== ThreadSanitizer"
./setup.sh build-tsan -DKDL_SANITIZE=thread -DKDL_WERROR=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs"
