#!/usr/bin/env bash
# End-to-end suite: the real program under a virtual display and its own session bus, driven by
# WebKitWebDriver from Node's test runner (tests/e2e).
set -euo pipefail
cd "$(dirname "$0")/../../tests/e2e"
if [ ! -d node_modules/selenium-webdriver ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export VEXALO_BIN_DIR="${VEXALO_BIN_DIR:-$(cd ../.. && pwd)/build/bin}"
# The session bus's own start-up chatter is not the suite's output.
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- npm test --silent 2> >(grep -v '^dbus-daemon\[' >&2)
