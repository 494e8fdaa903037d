#!/usr/bin/env bash
# Prepares a Debian machine and builds the project.
#
#   ./setup.sh [BUILD_DIR [CMAKE_ARGS...]]
#
# Installs the Debian packages the build and the tests need when they are
# missing, then configures BUILD_DIR (default: build) with CMake and Ninja and
# builds everything into BUILD_DIR/bin and BUILD_DIR/lib.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev   # compilers; clang for the sanitizer and lock-annotation build
  flex bison                                       # the protocol tokenizer and the page grammar
  libgtest-dev libgmock-dev googletest             # unit and program tests
  libbenchmark-dev                                 # bench/
)

# Each area may list the further packages its tests and benchmarks need, one a line.
for list in packages/*.txt; do
  [ -e "$list" ] || continue
  while read -r p _; do
    [ -n "$p" ] && [ "${p:0:1}" != "#" ] && packages+=("$p")
  done <"$list"
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Several builds may install at once: wait for the package lock instead of failing.
  apt_opts=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
