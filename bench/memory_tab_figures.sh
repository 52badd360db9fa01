#!/usr/bin/env bash
# Figure of the memory tab under Xvfb against the real back end: the store's 2,000 entries loaded, a
# typed search term re-filters the list (time from the search debounce firing to the list updated).
exec bash "$(dirname "$0")/lib/window_figures.sh" memory_tab_figures.mjs
