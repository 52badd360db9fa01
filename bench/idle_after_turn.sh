#!/usr/bin/env bash
# Idle CPU of the window after an agent turn with a 2.5 s code run, beside a bare window whose list
# scrolled once (bench/idle_after_turn.mjs), under Xvfb against the built program.
exec bash "$(dirname "$0")/lib/window_figures.sh" idle_after_turn.mjs
