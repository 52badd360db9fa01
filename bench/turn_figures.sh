#!/usr/bin/env bash
# Figures of a chat turn in the window under Xvfb: Enter → first chunk drawn, step by step, against
# the back end's own time to its first chunk event, with a loopback fake model.
exec bash "$(dirname "$0")/lib/window_figures.sh" turn_figures.mjs
