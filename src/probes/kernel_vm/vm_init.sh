#!/bin/busybox sh
# The init of the probe test's virtual machine: loads the tracer's stand-in,
# runs probe-vm-check over the probe modules, unloads the stand-in, prints
# the kernel log and powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
ip link set lo up
for module in /modules/ltt-facility-loader-*.ko /modules/ltt-tracer-standin.ko; do
  insmod "$module" || echo "probe-vm: cannot load $module"
done
/probe-vm-check /modules
echo "probe-vm: exit $?"
for module in /modules/ltt-tracer-standin.ko /modules/ltt-facility-loader-*.ko; do
  name=$(basename "$module" .ko)
  rmmod "$name" || echo "probe-vm: cannot unload $name"
done
echo "probe-vm: kernel log"
dmesg
echo "probe-vm: end of kernel log"
poweroff -f
