#!/usr/bin/env bash
# Builds the project if needed and runs the install engine in the foreground
# on its socket (KDL_INSTALLER_SOCKET, default /tmp/kdl-installer).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh build >/dev/null
socket=${KDL_INSTALLER_SOCKET:-/tmp/kdl-installer}
echo "install engine listening on $socket (stop it with a quit request, see README.md)"
exec build/bin/engine "$@"
