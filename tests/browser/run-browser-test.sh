#!/usr/bin/env bash
# Runs a browser test for CTest (by default the walk of the sample installer):
#   run-browser-test.sh BUILD_DIR BIN_DIR [TEST_SCRIPT]
# Installs the pinned playwright-core into BUILD_DIR/browser-test when it is
# missing or the lock file changed (Chromium itself is the Debian package),
# then runs installer_browser_test.js. Screenshots land in
# BUILD_DIR/installer-screenshots.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)

# Debian's own nodejs comes without npm, which is a package of its own there
# (and conflicts with the nodejs builds that bring npm along).
if ! command -v npm >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm >/dev/null
fi
for tool in node npm /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (see packages/installer.txt)" >&2; exit 1; }
done

modules=$build/browser-test
mkdir -p "$modules"
# The browser tests run in parallel under ctest: one installs while the other
# waits, instead of both installing into the same folder at once.
(
  flock 9
  if ! cmp -s "$here/package-lock.json" "$modules/package-lock.json" ||
     [ ! -d "$modules/node_modules/playwright-core" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$modules/"
    (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
  fi
) 9>"$modules/.install.lock"

export NODE_PATH=$modules/node_modules
export KDL_BIN_DIR=$bin
export RUN_INSTALLER=$here/../../run-installer.sh
export SCREENSHOT_DIR=$build/installer-screenshots
exec node "$here/${3:-installer_browser_test.js}"
