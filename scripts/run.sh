#!/usr/bin/env bash
# Starts the program; without a display it says so and runs it under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "没有可用的显示器，改在虚拟显示器 (xvfb-run) 下启动。"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/bin/vexalo "$@"
fi
exec build/bin/vexalo "$@"
