#!/usr/bin/env bash
# Figure of the memory tab under Xvfb against the real back end: 5,000 entries loaded, a typed search
# term re-filters the list (time from the search debounce firing to the list updated).
set -euo pipefail
cd "$(dirname "$0")/.."
export VEXALO_BIN_DIR="${VEXALO_BIN_DIR:-$PWD/build/bin}"
if [ ! -x "$VEXALO_BIN_DIR/vexalo" ]; then echo "build first: $VEXALO_BIN_DIR/vexalo is missing" >&2; exit 1; fi
if [ ! -d tests/e2e/node_modules/selenium-webdriver ]; then (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); fi
# The session bus's own start-up chatter is left out; the figures' exit status is the script's.
set +e
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/memory_tab_figures.mjs 2>&1 | grep -v '^dbus-daemon\['
exit "${PIPESTATUS[0]}"
