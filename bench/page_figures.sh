#!/usr/bin/env bash
# Figures of the chat page under Xvfb against the real back end and a loopback fake model provider:
# a 20,000-character answer streaming onto the screen, and opening a session of 5,000 messages.
# Under Xvfb the web engine composites with a software GL; WEBKIT_DISABLE_COMPOSITING_MODE=1 in the
# environment measures the same page painted without compositing, for comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
export VEXALO_BIN_DIR="${VEXALO_BIN_DIR:-$PWD/build/bin}"
if [ ! -x "$VEXALO_BIN_DIR/vexalo" ]; then echo "build first: $VEXALO_BIN_DIR/vexalo is missing" >&2; exit 1; fi
if [ ! -d tests/e2e/node_modules/selenium-webdriver ]; then (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); fi
# The session bus's own start-up chatter is left out; the figures' exit status is the script's.
set +e
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/page_figures.mjs 2>&1 | grep -v '^dbus-daemon\['
exit "${PIPESTATUS[0]}"
