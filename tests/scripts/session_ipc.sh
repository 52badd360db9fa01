#!/bin/bash
# Session and desktop commands through the command-line driver, as the page reaches them.
set -u
BIN="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT
fail=0
expect() {  # expect NAME JSON EXPECTED-ENVELOPE
    local got
    got="$("$BIN" "$1" "$2")"
    if [ "$got" != "$3" ]; then
        echo "FAIL $1 $2"
        echo "  got:      $got"
        echo "  expected: $3"
        fail=1
    fi
}

expect list_tasks '{}' '{"ok":true,"data":[],"error":null}'
expect rename_session_cmd '{"sessionId":"s1","title":"   "}' '{"ok":false,"data":null,"error":"重命名会话失败: 会话标题不能为空"}'
expect set_session_pinned_cmd '{"sessionId":"a.b","pinned":true}' '{"ok":false,"data":null,"error":"更新会话置顶状态失败: 会话 ID 不合法"}'
expect delete_session_cmd '{"sessionId":"default_abc"}' '{"ok":false,"data":null,"error":"删除会话失败: 默认会话不可删除"}'
expect archive_session_cmd '{"sessionId":"nope"}' '{"ok":false,"data":null,"error":"归档会话失败: 会话不存在: nope"}'
expect write_clipboard_text_cmd '{"text":"\n\t"}' '{"ok":false,"data":null,"error":"文本不能为空"}'

# A fork through the driver: one copied line and the link in the parent.
S="$HOME/.vexalo/work/sessions"
mkdir -p "$S/p"
printf '{"title":"父"}' > "$S/p/state.json"
printf '{"role":"user","content":"a"}\n{"role":"assistant","content":"b"}\n' > "$S/p/messages.jsonl"
out="$("$BIN" fork_session '{"sessionId":"p","forkAtMessageIndex":1}')"
id="$(printf '%s' "$out" | sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p')"
if [ -z "$id" ] || [ "$(wc -l < "$S/$id/messages.jsonl")" != 1 ] || ! grep -q "\"$id\"" "$S/p/state.json"; then
    echo "FAIL fork_session: $out"; fail=1
fi
case "$out" in *'"title":"分叉: 父"'*'"parent_session_id":"p","fork_at_message_index":1}'*) ;; *) echo "FAIL fork row: $out"; fail=1 ;; esac

# Desktop helpers with a fake xdg-open and the clipboard stand-in's file.
mkdir -p "$HOME/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "$HOME/xdg-open.args"\n' > "$HOME/bin/xdg-open"
chmod +x "$HOME/bin/xdg-open"
PATH="$HOME/bin:$PATH" VEXALO_TEST_PROGRAM_DIR="$HOME/bin" expect open_external_url_cmd '{"url":"HTTP://LOCALHOST:8080"}' '{"ok":true,"data":null,"error":null}'
[ "$(cat "$HOME/xdg-open.args" 2>/dev/null)" = "http://localhost:8080/" ] || { echo "FAIL xdg-open args"; fail=1; }
VEXALO_CLIPBOARD_FILE="$HOME/clip" expect write_clipboard_text_cmd '{"text":" x "}' '{"ok":true,"data":null,"error":null}'
[ "$(cat "$HOME/clip")" = " x " ] || { echo "FAIL clipboard file"; fail=1; }

exit $fail
