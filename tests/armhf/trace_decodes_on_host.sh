#!/usr/bin/env bash
# Runs the ARM thread-fast-sample under qemu-arm and reads the trace files it
# leaves with the host's trace-dump: both threads' files must be valid and
# hold their 100000 string events each, every one with the sample's message.
# So the ARM build writes the byte layout the host reads.
#
#   trace_decodes_on_host.sh QEMU_ARM RUNTIME_ROOT THREAD_FAST_SAMPLE HOST_TRACE_DUMP
set -euo pipefail
qemu=$1 root=$2 sample=$3 trace_dump=$4
trace_dir=/tmp/ltt-usertrace
events_per_thread=100000
# "Hello world! Have a nice day." in the 4-byte groups trace-dump prints.
event='facility 32 event 0 size 32 '
message_hex=' 48656c6c 6f20776f 726c6421 20486176 65206120 6e696365 20646179'

if [ ! -x "$trace_dump" ]; then
  echo "FAIL: no host trace-dump at $trace_dump (build it: ./setup.sh build)"
  exit 1
fi
work=$(mktemp -d)
sample_pid=
cleanup() {
  [ -n "$sample_pid" ] && rm -f "$trace_dir"/process-*."$sample_pid".*
  rm -rf "$work"
}
trap cleanup EXIT

# In a session of its own, so that its trace writer processes, which outlive
# it, can be waited for.
# With the tracer stand-in loaded the facility gets its id, 32.
KDL_KERNEL_TRACER_LOG=$work/tracer.log setsid "$qemu" -L "$root" "$sample" >"$work/out" 2>"$work/err" &
sample_pid=$!
wait "$sample_pid" || { echo "FAIL: thread-fast-sample failed"; cat "$work/err"; exit 1; }
for _ in $(seq 600); do
  pgrep -s "$sample_pid" >/dev/null || break
  sleep 0.1
done
if pgrep -s "$sample_pid" >/dev/null; then
  echo "FAIL: the trace writers did not finish within a minute"
  exit 1
fi

shopt -s nullglob
files=("$trace_dir"/process-*."$sample_pid".*)
if [ "${#files[@]}" -ne 2 ]; then
  echo "FAIL: expected one trace file per thread, found ${#files[@]}"
  exit 1
fi
for file in "${files[@]}"; do
  "$trace_dump" "$file" >"$work/dump" 2>"$work/dump-err" ||
    { echo "FAIL: trace-dump rejects $file:"; cat "$work/dump-err"; exit 1; }
  # Event lines: "  TIME facility F event E size S HEX...", all the same after
  # TIME: the string event of user_generic with the sample's message.
  events=$(grep -c '^  [0-9]* facility ' "$work/dump" || true)
  kinds=$(grep '^  [0-9]* facility ' "$work/dump" | cut -d' ' -f4- | sort -u)
  if [ "$events" -ne "$events_per_thread" ] || [ "$(wc -l <<<"$kinds")" -ne 1 ] ||
    [[ "$kinds" != *"$event"* ]] || [[ "$kinds" != *"$message_hex"* ]]; then
    echo "FAIL: $file: $events events, kinds: $kinds"
    exit 1
  fi
  echo "$(basename "$file"): $events events, each: $kinds"
done
