#!/usr/bin/env bash
# Runs every test: the normal build with warnings as errors, the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer (clang, which also
# checks the lock annotations), the fuzzers for a bounded time, the whole
# suite under ThreadSanitizer, and the target side cross-built for 32-bit ARM
# with its tests under qemu-arm. Says how long each stage took.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

stage_name=
stage_start=$SECONDS
stage() {
  [ -z "$stage_name" ] || echo "== $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}

stage "build and test"
./setup.sh build -DKDL_WERROR=ON
ctest --test-dir build --output-on-failure -j"$jobs"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
./setup.sh build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKDL_SANITIZE=address,undefined -DKDL_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

stage "Fuzzers (one minute each; fuzz/run.sh SECONDS runs them longer)"
fuzz/run.sh 60

stage "ThreadSanitizer"
./setup.sh build-tsan -DKDL_SANITIZE=thread -DKDL_WERROR=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs"

stage "ARM (armhf) cross build, tests under qemu-arm"
./setup.sh build-armhf --target armhf -DKDL_WERROR=ON
ctest --test-dir build-armhf --output-on-failure -j"$jobs"
stage ""
