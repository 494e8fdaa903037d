#!/usr/bin/env bash
# The target programs on an ARM kernel: boots Debian's armmp kernel under
# qemu-system-arm -M virt with a busybox initramfs holding the armhf build's
# board-info, sleep-jitter, mark-filter, web-cli and thread-fast-sample and
# the libraries they load, runs each there (arm_vm_init.sh), and checks what
# they print; the trace files thread-fast-sample leaves come back over the
# console and the host's trace-dump must read every event of both threads.
#
#   run_target_arm_vm_test.sh CACHE_DIR HOST_TRACE_DUMP PROGRAM...
#
# The kernel and busybox for armhf are fetched with apt-get download into
# CACHE_DIR once and unpacked, never installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache_dir=$1 trace_dump=$2
shift 2
programs=("$@")
events_per_thread=100000
# The user_generic string event with "Hello world! Have a nice day.", as
# trace-dump prints it after the time stamp.
event='facility 32 event 0 size 32'
message_hex=' 48656c6c 6f20776f 726c6421 20486176 65206120 6e696365 20646179'

fail() {
  echo "target_arm_vm: $*" >&2
  exit 1
}
[ -x "$trace_dump" ] || fail "no host trace-dump at $trace_dump (build it: ./setup.sh build)"

# The armmp kernel that linux-image-armmp names now, and busybox for armhf.
fetch() { # PACKAGE=VERSION MEMBER TARGET
  [ -s "$3" ] && return
  local download
  download=$(mktemp -d "$cache_dir/download.XXXXXX")
  (cd "$download" && apt-get download -q "$1" >/dev/null 2>&1) || fail "apt-get download $1 failed"
  dpkg-deb --fsys-tarfile "$download"/*.deb | tar -x -C "$download" "$2"
  mv "$download/$2" "$3"
  rm -rf "$download"
}
mkdir -p "$cache_dir"
depends=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n 's/^ *Depends: //p' | head -1)
[[ $depends =~ ^linux-image-([^:]+) ]] || fail "cannot tell the kernel of linux-image-armmp:armhf"
release=${BASH_REMATCH[1]}
version=$(apt-cache show "linux-image-$release:armhf" | sed -n 's/^Version: //p' | head -1)
vmlinuz=$cache_dir/vmlinuz-$release-$version
fetch "linux-image-$release:armhf=$version" "./boot/vmlinuz-$release" "$vmlinuz"
busybox=$cache_dir/busybox-armhf
fetch busybox-static:armhf ./bin/busybox "$busybox"

work=$(mktemp -d "${TMPDIR:-/tmp}/arm-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,kdl,lib/arm-linux-gnueabihf}
cp "$busybox" "$root/bin/busybox"
chmod +x "$root/bin/busybox"
cp "$here/arm_vm_init.sh" "$root/init"
chmod +x "$root/init"

# Every program with the libraries it loads, found as the armhf loader would
# (the build's own libraries first, then Debian's multiarch folders).
search=()
for program in "${programs[@]}"; do
  cp "$program" "$root/kdl/"
  search+=("$(dirname "$program")/../lib")
done
search+=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
pending=("${programs[@]}")
declare -A copied=()
while ((${#pending[@]})); do
  file=${pending[0]}
  pending=("${pending[@]:1}")
  for needed in $(arm-linux-gnueabihf-readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -n "${copied[$needed]:-}" ] && continue
    found=
    for dir in "${search[@]}"; do
      [ -e "$dir/$needed" ] && { found=$dir/$needed; break; }
    done
    [ -n "$found" ] || fail "$needed (needed by $file) not found"
    cp -L "$found" "$root/lib/arm-linux-gnueabihf/$needed"
    copied[$needed]=1
    pending+=("$found")
  done
done
cp -L /lib/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"

# What mark-filter and web-cli read.
printf 'int main() { @@break main@@ puts("@@not a mark@@"); /* @@next@@ */ }\n' >"$root/kdl/marks.c"
printf '<html><body>KDL page on ARM</body></html>\n' >"$root/kdl/page.html"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

console=$work/console.log
started=$SECONDS
timeout 900 qemu-system-arm -M virt -m 512 -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyAMA0 quiet loglevel=1 panic=-1" </dev/null >"$console" 2>&1 ||
  { tail -50 "$console" >&2; fail "qemu-system-arm failed or the machine hung (900 s)"; }
tr -d '\r' <"$console" >"$work/out"
echo "target_arm_vm: machine ran $((SECONDS - started)) s"

# The lines of step NAME, and its status.
section() { sed -n "/^arm-vm: begin $1\$/,/^arm-vm: end $1 /p" "$work/out" | sed '1d;$d'; }
status() { sed -n "s/^arm-vm: end $1 //p" "$work/out"; }
for name in board-info sleep-jitter mark-filter web-cli thread-fast-sample; do
  echo "--- $name (exit $(status "$name"))"
  [ "$name" = thread-fast-sample ] || section "$name"
done
failed=0
bad() {
  echo "FAIL: $*"
  failed=1
}
for name in board-info sleep-jitter mark-filter web-cli thread-fast-sample; do
  [ "$(status "$name")" = 0 ] || bad "$name does not exit 0"
done
section board-info | grep -q "$release" || bad "board-info does not report the ARM kernel $release"
# This kernel's processor description has no "Processor" line (the model
# stays unknown) and, without /proc/kcore, no memory size; the BogoMIPS
# total must be the kernel's own.
bogomips=$(section cpuinfo | awk -F: '/^BogoMIPS/ { total += $2 } END { printf "%0.2f", total }')
section board-info | grep -q " $bogomips total bogomips" ||
  bad "board-info does not report this kernel's $bogomips BogoMIPS"
[ "$(section mark-filter)" = "$(printf 'break main\nnext')" ] || bad "mark-filter does not print the two marks"
section web-cli-copy | grep -q 'KDL page on ARM' || bad "web-cli did not copy the file"
section sleep-jitter | grep -q '^CLOCK_REALTIME: min:[0-9]* max:[0-9]* avg:' ||
  bad "sleep-jitter does not report its wake-up lateness"
! grep -q '^arm-vm: trace writers still running' "$work/out" || bad "the trace writers did not finish"

mkdir -p "$work/traces"
section traces | base64 -d | tar -xz -C "$work/traces" || fail "the trace files did not come back whole"
shopt -s nullglob
files=("$work"/traces/ltt-usertrace/process-*)
[ "${#files[@]}" -eq 2 ] || bad "${#files[@]} trace files, not one per thread"
for file in "${files[@]}"; do
  if ! "$trace_dump" "$file" >"$work/dump" 2>"$work/dump-err"; then
    bad "trace-dump rejects $(basename "$file"): $(cat "$work/dump-err")"
    continue
  fi
  events=$(grep -c '^  [0-9]* facility ' "$work/dump" || true)
  kinds=$(grep '^  [0-9]* facility ' "$work/dump" | cut -d' ' -f4- | sort -u)
  echo "$(basename "$file"): $events events, each: $kinds"
  if [ "$events" -ne "$events_per_thread" ] || [ "$(wc -l <<<"$kinds")" -ne 1 ] ||
    [[ "$kinds" != *"$event"* ]] || [[ "$kinds" != *"$message_hex"* ]]; then
    bad "$(basename "$file") does not hold $events_per_thread events, each the sample's message"
  fi
done
[ "$failed" = 0 ] || fail "failed (above)"
echo "target_arm_vm: passed"
