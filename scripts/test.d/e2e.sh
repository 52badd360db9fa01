#!/usr/bin/env bash
# End-to-end suite: the real program on a virtual display with its own session bus, driven by
# WebKitWebDriver from Node's test runner (tests/e2e). scripts/headless.sh ends every process the suite
# started, a failed run's included, before it returns.
set -euo pipefail
cd "$(dirname "$0")/../../tests/e2e"
if [ ! -d node_modules/selenium-webdriver ]; then
  npm ci --no-audit --no-fund
fi
export VEXALO_BIN_DIR="${VEXALO_BIN_DIR:-$(cd ../.. && pwd)/build/bin}"
../../scripts/headless.sh npm test --silent
