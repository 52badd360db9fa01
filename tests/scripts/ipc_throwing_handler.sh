#!/usr/bin/env bash
# A command handler that throws answers its call with an error envelope; the driver, its other
# calls and the calls after it go on, and the log records the exception.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
export VEXALO_TEST_THROWING_COMMANDS=1

input=$(cat <<'LINES'
{"id":1,"cmd":"test_throwing_sync_cmd","args":{"why":"同步处理器坏了"}}
{"id":2,"cmd":"test_throwing_async_cmd","args":{"why":"异步处理器坏了"}}
{"id":3,"cmd":"list_sessions","args":{}}
{"id":4,"cmd":"test_throwing_async_cmd","args":{}}
{"id":5,"cmd":"test_throwing_sync_cmd","args":{"why":"again"}}
{"id":6,"cmd":"list_characters_cmd","args":{}}
LINES
)
out=$(printf '%s\n' "$input" | "$IPC" --stdio)
printf '%s\n' "$out" | python3 -c '
import json, sys
rows = {}
for line in sys.stdin:
    if line.strip():
        row = json.loads(line)
        if "id" in row:
            rows[row["id"]] = row
assert sorted(rows) == [1, 2, 3, 4, 5, 6], sorted(rows)
def error_reply(i, text):
    assert rows[i].get("reply") == {"ok": False, "data": None, "error": "命令执行时发生内部错误: " + text}, rows[i]
error_reply(1, "同步处理器坏了")
error_reply(2, "异步处理器坏了")
error_reply(5, "again")
assert "why" in rows[4]["rejected"], rows[4]
assert rows[3]["reply"]["ok"] is True and rows[6]["reply"]["ok"] is True, (rows[3], rows[6])
'
# The one-shot form answers the same envelope and exits normally.
line=$("$IPC" test_throwing_sync_cmd '{"why":"x"}')
[ "$line" = '{"ok":false,"data":null,"error":"命令执行时发生内部错误: x"}' ]
grep -rqs "命令 test_throwing_async_cmd 执行时抛出异常: 异步处理器坏了" "$HOME/.vexalo/work/logs" || {
    echo "the exception is not in the log" >&2
    ls -R "$HOME/.vexalo" >&2
    exit 1
}
echo "throwing handler: ok"
