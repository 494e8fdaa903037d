#!/usr/bin/env bash
# Lets the kernel run 32-bit ARM programs through qemu-arm (binfmt_misc), so
# that the armhf test programs, which ctest starts under qemu-arm, can start
# the armhf programs they test as child processes. Uses the registration
# Debian's qemu-user-binfmt package ships (it keeps the program's argv[0]);
# machines without systemd never load it, so it is loaded here. Needs root.
set -euo pipefail

binfmt=/proc/sys/fs/binfmt_misc
conf=/usr/lib/binfmt.d/qemu-arm.conf

[ -e "$binfmt/qemu-arm" ] && grep -qx enabled "$binfmt/qemu-arm" && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ! mountpoint -q "$binfmt"; then
  "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ -e "$binfmt/qemu-arm" ]; then
  echo 1 | "${sudo_cmd[@]}" tee "$binfmt/qemu-arm" >/dev/null
else
  "${sudo_cmd[@]}" tee "$binfmt/register" <"$conf" >/dev/null
fi
echo "armhf-binfmt: ARM programs now run through qemu-arm"
