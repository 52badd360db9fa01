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
# Run as root by `make test`, the as-user suite has already run every file here as a user who is not
# root, the way the program is used. Root then runs only the files whose cases run commands or read
# and write files through the tools: that is what takes other ways without root (bubblewrap, the
# command network, file access); the rest would be the same run twice.
files=()
if [ "${VEXALO_E2E_ROOT_PART:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  files=(approval_cards chat chat_walk composer planted_helpers repeat_answer tour)
  files=("${files[@]/%/.test.js}")
  echo "as root: ${files[*]} (every file ran as a user in the as-user suite)"
fi
status=0
../../scripts/headless.sh npm test --silent -- "${files[@]}" || status=$?
exit "$status"
