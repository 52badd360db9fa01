#!/usr/bin/env bash
# Figures of the chat page under Xvfb against the real back end and a loopback fake model provider:
# a 20,000-character answer streaming onto the screen, and opening a session of 5,000 messages.
# Under Xvfb the web engine composites with a software GL; WEBKIT_DISABLE_COMPOSITING_MODE=1 in the
# environment measures the same page painted without compositing, for comparison.
exec bash "$(dirname "$0")/lib/window_figures.sh" page_figures.mjs
