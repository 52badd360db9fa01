#!/usr/bin/env bash
# Starts the program; without a display it says so and runs it on a virtual one. Without a session bus
# the program gets one of its own, which ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "没有可用的显示器，改在虚拟显示器 (Xvfb) 下启动。"
  exec scripts/headless.sh build/bin/vexalo "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- build/bin/vexalo "$@"
fi
exec build/bin/vexalo "$@"
