#!/bin/sh
# The sample installer's screen sequence, given to a running engine
# (KDL_INSTALLER_SOCKET names its socket). The names are relative to the
# engine's working directory; finish.cgi is the screen that follows the last
# one and ends the installation.
set -e
screen-client -a welcome.cgi system.cgi network.cgi install.cgi summary.cgi >/dev/null
screen-client -f finish.cgi >/dev/null
