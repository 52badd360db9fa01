#!/usr/bin/env bash
# No text of the page appears uncompressed in the program: slices of every text file of the
# embedded page build are searched for in the executable. A slice that the back end holds as its own
# text (a command name, an error text the page repeats) is in vexalo-ipc too, which has no page, and
# does not count.
set -euo pipefail
bin="$VEXALO_BIN_DIR/vexalo"
cache="$VEXALO_BIN_DIR/../CMakeCache.txt"
dist=$(sed -n 's/^VEXALO_WEB_DIST:PATH=//p' "$cache")
[ -n "$dist" ] || dist="$VEXALO_SOURCE_DIR/web/dist"
python3 - "$bin" "$dist" "$VEXALO_BIN_DIR/vexalo-ipc" <<'PY'
import os, sys
binary = open(sys.argv[1], 'rb').read()
dist = sys.argv[2]
backend = open(sys.argv[3], 'rb').read()
checked = found = 0
for root, _, files in os.walk(dist):
    for name in files:
        if not name.endswith(('.html', '.js', '.css', '.md', '.svg', '.json')):
            continue
        data = open(os.path.join(root, name), 'rb').read()
        # Slices of 24 bytes at up to 40 places spread over the file.
        step = max(1, (len(data) - 24) // 40)
        for off in range(0, max(1, len(data) - 24), step):
            piece = data[off:off + 24]
            if len(piece) < 16 or len(set(piece)) < 6:
                continue
            checked += 1
            if piece in binary and piece not in backend:
                found += 1
                print(f"uncompressed in the program: {name} @{off}: {piece!r}")
if checked == 0:
    sys.exit("no page text to check")
print(f"{checked} slices checked, {found} found")
sys.exit(1 if found else 0)
PY
