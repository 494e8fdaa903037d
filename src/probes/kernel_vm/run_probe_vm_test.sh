#!/usr/bin/env bash
# The probe modules in a real kernel: builds the tracer's kernel-side
# stand-in and the four probe modules with kbuild (W=1, warnings fail the
# test) against the installed linux-headers-amd64, boots the Debian kernel of
# the same version under qemu-system-x86_64 (TCG, one processor) with a
# busybox initramfs holding the modules and probe-vm-check, and judges its
# console: probe-vm-check's verdict, and a kernel log free of BUG, WARNING
# and Oops.
#
#   run_probe_vm_test.sh PROBE_VM_CHECK SOURCE_DIR CACHE_DIR
#
# The kernel package is fetched with apt-get download into CACHE_DIR once,
# never installed; only its vmlinuz is unpacked.
set -euo pipefail
checker=$1 source_dir=$2 cache_dir=$3

fail() {
  echo "probe_modules_kernel_vm: $*" >&2
  exit 1
}

# The headers' kernel and its exact package version, e.g.
# linux-headers-6.1.0-58-amd64 (= 6.1.194-1).
depends=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null) ||
  fail "linux-headers-amd64 is not installed (./setup.sh installs it)"
[[ $depends =~ linux-headers-([^ ,]+)\ \(=\ ([^\)]+)\) ]] ||
  fail "cannot tell the kernel of linux-headers-amd64 from: $depends"
release=${BASH_REMATCH[1]} version=${BASH_REMATCH[2]}
kdir=/usr/src/linux-headers-$release
[ -d "$kdir" ] || fail "$kdir is missing"

mkdir -p "$cache_dir"
vmlinuz=$cache_dir/vmlinuz-$release-$version
if [ ! -s "$vmlinuz" ]; then
  download=$(mktemp -d "$cache_dir/download.XXXXXX")
  (cd "$download" && apt-get download -q "linux-image-$release-unsigned=$version" >/dev/null 2>&1) ||
    fail "apt-get download linux-image-$release-unsigned=$version failed"
  dpkg-deb --fsys-tarfile "$download"/*.deb | tar -x -C "$download" "./boot/vmlinuz-$release"
  mv "$download/boot/vmlinuz-$release" "$vmlinuz"
  rm -rf "$download"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/probe-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT

# kbuild writes beside the sources: build copies of them.
mkdir -p "$work/src/platform/tracer" "$work/src/probes"
cp -r "$source_dir/src/platform/tracer/kernel" "$source_dir/src/platform/tracer/ltt_tracer.h" \
  "$work/src/platform/tracer/"
cp "$source_dir"/src/probes/{*.c,*.h,Makefile} "$work/src/probes/"
jobs=$(nproc)
build() {
  local log=$work/build-$(basename "$1").log
  if ! make -C "$1" -j"$jobs" KDIR="$kdir" W=1 "${@:2}" >"$log" 2>&1; then
    cat "$log" >&2
    fail "kbuild failed in $1"
  fi
  if grep -E 'warning:|WARNING:' "$log" >&2; then
    fail "kbuild warnings in $1"
  fi
}
started=$SECONDS
build "$work/src/platform/tracer/kernel"
build "$work/src/probes" TRACER_SYMVERS="$work/src/platform/tracer/kernel/Module.symvers"
echo "probe_modules_kernel_vm: modules built in $((SECONDS - started)) s"

root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,modules}
cp /bin/busybox "$root/bin/busybox"
cp "$checker" "$root/probe-vm-check"
cp "$source_dir/src/probes/kernel_vm/vm_init.sh" "$root/init"
chmod +x "$root/init"
cp "$work"/src/platform/tracer/kernel/*.ko "$work"/src/probes/*.ko "$root/modules/"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# A warning or an oops stops the machine at once; the bound (generous for a
# loaded machine) is only there so that a hung kernel cannot hang the test.
console=$work/console.log
started=$SECONDS
timeout 600 qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 oops=panic panic_on_warn=1" </dev/null >"$console" 2>&1 ||
  { tail -50 "$console" >&2; fail "qemu-system-x86_64 failed or the machine hung (600 s)"; }
echo "probe_modules_kernel_vm: machine ran $((SECONDS - started)) s"
tr -d '\r' <"$console" | sed -n '/^probe-vm-check:\|^FAIL:\|^probe-vm:/p'

grep -q '^probe-vm-check: PASS' "$console" || fail "probe-vm-check did not pass"
grep -q '^probe-vm: exit 0' "$console" || fail "probe-vm-check did not exit 0"
grep -q '^probe-vm: end of kernel log' "$console" || fail "the kernel log was not printed whole"
if grep -E 'BUG:|WARNING:|Oops|Call Trace|general protection|Kernel panic|cannot (un)?load' "$console"; then
  fail "the kernel log reports a fault (above)"
fi
echo "probe_modules_kernel_vm: passed"
