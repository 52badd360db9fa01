#!/usr/bin/env bash
# Runs one page figure script (bench/<name>.mjs) in the real window under Xvfb, against the built
# program in $VEXALO_BIN_DIR (default build/bin). The session bus's own start-up chatter is left
# out; the exit status is the figure script's.
set -euo pipefail
cd "$(dirname "$0")/../.."
export VEXALO_BIN_DIR="${VEXALO_BIN_DIR:-$PWD/build/bin}"
if [ ! -x "$VEXALO_BIN_DIR/vexalo" ]; then echo "build first: $VEXALO_BIN_DIR/vexalo is missing" >&2; exit 1; fi
if [ ! -d tests/e2e/node_modules/selenium-webdriver ]; then (cd tests/e2e && npm ci --no-audit --no-fund); fi
set +e
scripts/headless.sh node "bench/$1" 2>&1
exit "${PIPESTATUS[0]}"
