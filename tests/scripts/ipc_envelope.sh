#!/usr/bin/env bash
# Every reply vexalo-ipc prints is one JSON object with exactly the keys "ok", "data", "error", in
# that order: side-effect-free commands of every module, with good and bad arguments.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT

input=$(cat <<'LINES'
{"id":1,"cmd":"list_log_files_cmd","args":{}}
{"id":2,"cmd":"list_characters_cmd","args":{}}
{"id":3,"cmd":"get_character_cmd","args":{"characterId":"nope"}}
{"id":4,"cmd":"list_sessions","args":{}}
{"id":5,"cmd":"list_tasks","args":{"limit":0}}
{"id":6,"cmd":"rename_session_cmd","args":{"sessionId":"s1","title":"   "}}
{"id":7,"cmd":"get_token_usage_summary_cmd","args":{}}
{"id":8,"cmd":"list_token_pricing_cmd","args":{}}
{"id":9,"cmd":"list_debug_trace_sessions_cmd","args":{}}
{"id":10,"cmd":"get_token_stat_storage_cmd","args":{}}
{"id":11,"cmd":"get_session_context_info","args":{"sessionId":"s1"}}
{"id":12,"cmd":"list_favorites_cmd","args":{}}
LINES
)
out=$(printf '%s\n' "$input" | "$IPC" --stdio)
printf '%s\n' "$out" | python3 -c '
import json, sys
replies = 0
for line in sys.stdin:
    if not line.strip():
        continue
    row = json.loads(line)
    if "reply" not in row:
        continue
    pairs = json.loads(json.dumps(row["reply"]), object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    assert keys == ["ok", "data", "error"], (row["id"], keys)
    replies += 1
assert replies == 12, replies
'
# The one-shot form prints the same single line.
line=$("$IPC" list_sessions '{}')
[ "$(printf '%s\n' "$line" | wc -l)" = 1 ]
printf '%s' "$line" | python3 -c 'import json,sys; p=json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p); assert [k for k,_ in p]==["ok","data","error"], p'
echo "envelope: ok"
