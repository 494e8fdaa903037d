#!/usr/bin/env bash
# Checks in qemu's system call log that the default ARM build never issues
# the tracer's system calls 322 and 323, which a stock ARM kernel runs as
# openat and mkdirat: the stand-in's own file opens are openat(AT_FDCWD, ...),
# a raw tracer call would be openat with a facility id as its first argument,
# or mkdirat. A run that does issue them raw shows that the check sees them.
#
#   no_raw_tracer_calls.sh QEMU_ARM RUNTIME_ROOT KERNEL_TRACER_CALLS
set -euo pipefail
qemu=$1 root=$2 program=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Prints the log lines of tracer calls made raw.
raw_calls() {
  grep -E '^[0-9]+ (mkdirat\(|openat\()' "$1" | grep -v -E '^[0-9]+ openat\(AT_FDCWD,' || true
}

"$qemu" -L "$root" -strace "$program" "$work/tracer.log" 2>"$work/strace" ||
  { echo "FAIL: the tracer calls did not give the stand-in's results"; cat "$work/strace"; exit 1; }
if ! grep -q -E "^[0-9]+ openat\(AT_FDCWD,\"$work/tracer.log\"" "$work/strace"; then
  echo "FAIL: qemu's log does not show the stand-in opening its log"
  exit 1
fi
found=$(raw_calls "$work/strace")
if [ -n "$found" ]; then
  echo "FAIL: raw tracer system calls issued:"
  echo "$found"
  exit 1
fi
if [ "$(wc -l <"$work/tracer.log")" -ne 2 ]; then
  echo "FAIL: the stand-in did not log one registration and one event"
  exit 1
fi

"$qemu" -L "$root" -strace "$program" "$work/raw.log" --raw 2>"$work/strace-raw"
if [ "$(raw_calls "$work/strace-raw" | wc -l)" -ne 2 ]; then
  echo "FAIL: the check does not see tracer calls made raw:"
  grep -E 'mkdirat|openat' "$work/strace-raw"
  exit 1
fi
echo "no raw tracer system call; both raw calls seen when made on purpose"
