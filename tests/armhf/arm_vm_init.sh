#!/bin/busybox sh
# The init of the ARM test machine: runs the target programs in /kdl on the
# ARM kernel, each between "arm-vm: begin NAME" and "arm-vm: end NAME STATUS"
# lines, sends the trace files back as gzip'd tar in base64, and powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
export LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf
cd /kdl

step() {
  name=$1
  shift
  echo "arm-vm: begin $name"
  "$@"
  echo "arm-vm: end $name $?"
}

step cpuinfo cat /proc/cpuinfo
step board-info ./board-info
step sleep-jitter ./sleep-jitter -d 1000 -l 200
step mark-filter sh -c './mark-filter < marks.c'
step web-cli ./web-cli /kdl/page.html -o /tmp/page.html
step web-cli-copy cat /tmp/page.html

# A stock kernel has no tracer: the programs' in-process stand-in plays one
# (it gives the sample's facility its id). The trace writer processes
# outlive the sample: wait for them.
KDL_KERNEL_TRACER_LOG=/tmp/tracer.log step thread-fast-sample ./thread-fast-sample
waited=0
while pidof thread-fast-sample >/dev/null && [ "$waited" -lt 1200 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
pidof thread-fast-sample >/dev/null && echo "arm-vm: trace writers still running"
echo "arm-vm: begin traces"
tar -c -C /tmp ltt-usertrace | gzip -1 | base64
echo "arm-vm: end traces 0"
poweroff -f
