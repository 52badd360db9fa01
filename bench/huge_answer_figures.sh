#!/usr/bin/env bash
# Figures of a huge answer in the window under Xvfb: the time until it is drawn whole and the page's
# round trips while it is drawn, against idle ones in the same run, with a loopback fake model.
exec bash "$(dirname "$0")/lib/window_figures.sh" huge_answer_figures.mjs
