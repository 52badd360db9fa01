#!/usr/bin/env bash
# Figures of Python runs in the page under Xvfb: the first run with the runtime's load from the data
# folder, and warm runs of print(1), both through the code tool against a loopback fake model.
set -euo pipefail
cd "$(dirname "$0")/.."
export VEXALO_BIN_DIR="${VEXALO_BIN_DIR:-$PWD/build/bin}"
if [ ! -x "$VEXALO_BIN_DIR/vexalo" ]; then echo "build first: $VEXALO_BIN_DIR/vexalo is missing" >&2; exit 1; fi
if [ ! -d tests/e2e/node_modules/selenium-webdriver ]; then (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); fi
set +e
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/python_figures.mjs 2>&1 | grep -v '^dbus-daemon\['
exit "${PIPESTATUS[0]}"
