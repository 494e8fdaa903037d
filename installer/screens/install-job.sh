#!/bin/sh
# The sample's stand-in for the real installation work, started in the
# background by install.cgi through the engine. It reports its progress in
# the variables install:stage and install:progress; a real installer would
# partition, unpack and configure here. KDL_INSTALL_STEP_SECONDS sets the
# length of each step (default 0.4).
step_seconds=${KDL_INSTALL_STEP_SECONDS:-0.4}
report() {
  var-client install:stage "$1" install:progress "$2" >/dev/null
}
report "Partitioning the target disk" 5
sleep "$step_seconds"
report "Writing the root file system" 20
sleep "$step_seconds"
report "Installing the selected packages" 45
sleep "$step_seconds"
report "Writing the boot loader" 70
sleep "$step_seconds"
report "Applying the network settings" 90
sleep "$step_seconds"
report "Done" 100
