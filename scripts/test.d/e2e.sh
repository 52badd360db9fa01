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
# The display, the session bus and the services it starts (dconf, the shader cache of the display's
# GL) keep their files in a home of the suite's own, removed after the run, not in the user's.
suite_home=$(mktemp -d "${TMPDIR:-/tmp}/vexalo-e2e-suite-XXXXXX")
trap 'rm -rf "$suite_home"' EXIT
trap 'exit 130' INT TERM
export HOME="$suite_home" XDG_CACHE_HOME="$suite_home/.cache" XDG_CONFIG_HOME="$suite_home/.config" \
  XDG_DATA_HOME="$suite_home/.local/share"
status=0
../../scripts/headless.sh npm test --silent || status=$?
exit "$status"
