#!/usr/bin/env bash
# Prepares a Debian machine and builds the project.
#
#   ./setup.sh [BUILD_DIR [CMAKE_ARGS...]]
#   ./setup.sh BUILD_DIR --target armhf [CMAKE_ARGS...]
#   ./setup.sh BUILD_DIR --only TARGET [CMAKE_ARGS...]
#   ./setup.sh --packages-only
#
# Installs the Debian packages the build and the tests need when they are
# missing, then configures BUILD_DIR (default: build) with CMake and Ninja and
# builds everything into BUILD_DIR/bin and BUILD_DIR/lib.
#
# With "--target armhf" it cross-builds the target side for the 32-bit ARM
# boards instead (cmake/armhf-toolchain.cmake), with the cross toolchain,
# qemu-user and the armhf libraries of packages/armhf.txt, lets the kernel run
# ARM programs through qemu (cmake/armhf-binfmt.sh), and builds the host's
# trace-dump in build/ for the test that reads an ARM-written trace.
#
# With "--only TARGET" it builds that target and what it needs, nothing else
# (the ThreadSanitizer build builds only the threaded tests). With
# "--packages-only" it installs the missing packages and stops.
set -euo pipefail
cd "$(dirname "$0")"

packages_only=false
if [ "${1:-}" = --packages-only ]; then
  packages_only=true
  shift
fi
build_dir=${1:-build}
shift || true
target=host
only=
while :; do
  case ${1:-} in
    --target)
      target=${2:?"--target needs a name (armhf)"}
      [ "$target" = armhf ] || { echo "setup: unknown target $target (known: armhf)" >&2; exit 2; }
      shift 2
      ;;
    --only)
      only=${2:?"--only needs a CMake target"}
      shift 2
      ;;
    *) break ;;
  esac
done

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev   # compilers; clang for the sanitizer and lock-annotation build
  lld                                              # links the sanitizer builds' test programs in half the time
  re2c                                             # the protocol tokenizer
  flex bison                                       # the page parser, and the earlier protocol tokenizer kept for comparison
  libgtest-dev libgmock-dev googletest             # unit and program tests
  libbenchmark-dev                                 # bench/
)

# Each area may list the further packages its tests and benchmarks need, one a line.
for list in packages/*.txt; do
  [ -e "$list" ] || continue
  # The armhf packages need Debian's armhf architecture (multiarch).
  [ "$list" != packages/armhf.txt ] || [ "$target" = armhf ] || continue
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
  if [ "$target" = armhf ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
  fi
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

$packages_only && exit 0

if [ "$target" = armhf ]; then
  cmake/armhf-binfmt.sh
  [ -e build/CMakeCache.txt ] || cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target trace-dump
  set -- -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
    -DKDL_HOST_TRACE_DUMP="$PWD/build/bin/trace-dump" "$@"
fi
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" ${only:+--target "$only"}
