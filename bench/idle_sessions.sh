#!/usr/bin/env bash
# Idle CPU and the task tab's click of the window with 10,000 stored sessions against an empty home,
# in interleaved pairs (bench/idle_sessions.mjs), under Xvfb against the built program.
exec bash "$(dirname "$0")/lib/window_figures.sh" idle_sessions.mjs
