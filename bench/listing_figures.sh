#!/usr/bin/env bash
# What listing a huge folder costs: a folder of N empty files (default 1,000,000) in a fresh home,
# allowed for the browser; then the wall time and answer size of the first page of 200
# (list_directory_page) and of a page deep in the folder, and with --whole the whole listing
# (list_directory_entries). Each command is one `vexalo-ipc` process.
#   bench/listing_figures.sh [N] [--whole] [DRIVER]   (default: build/bin/vexalo-ipc)
set -euo pipefail
N=${1:-1000000}
shift || true
WHOLE=0
if [ "${1:-}" = "--whole" ]; then WHOLE=1; shift; fi
DRIVER=${1:-"$(dirname "$0")/../build/bin/vexalo-ipc"}
BASE=$(mktemp -d)
trap 'rm -rf "$BASE"' EXIT
export HOME="$BASE/home"
mkdir -p "$HOME/big"
export VEXALO_MASTER_KEY=$(python3 -c 'import base64;print(base64.b64encode(b"k"*32).decode())')
python3 - "$HOME/big" "$N" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(d, f"file-{i:07d}.txt"), os.O_WRONLY | os.O_CREAT, 0o644))
PY
"$DRIVER" add_default_allowed_root_cmd "{\"path\":\"$HOME/big\"}" >/dev/null
timed() {  # label, command, args
    local start end bytes
    start=$(date +%s.%N)
    bytes=$("$DRIVER" "$2" "$3" | wc -c)
    end=$(date +%s.%N)
    printf '%-28s %8.2f s %12d bytes\n' "$1" "$(echo "$end - $start" | bc)" "$bytes"
}
echo "folder of $N files"
timed "first page (200)" list_directory_page "{\"path\":\"$HOME/big\",\"limit\":200}"
timed "page at $((N / 2)) (200)" list_directory_page "{\"path\":\"$HOME/big\",\"offset\":$((N / 2)),\"limit\":200}"
if [ "$WHOLE" = 1 ]; then timed "whole listing" list_directory_entries "{\"path\":\"$HOME/big\"}"; fi
