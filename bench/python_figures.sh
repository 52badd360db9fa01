#!/usr/bin/env bash
# Figures of Python runs in the page under Xvfb: the first run with the runtime's load from the data
# folder, and warm runs of print(1), both through the code tool against a loopback fake model, each
# against the same runtime run in Node in the same run (the floor).
exec bash "$(dirname "$0")/lib/window_figures.sh" python_figures.mjs
