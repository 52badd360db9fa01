#!/usr/bin/env bash
# The single-answer chat and the engine's small commands through vexalo-ipc against a fresh HOME,
# with a loopback OpenAI-style provider written in Python.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
export VEXALO_MASTER_KEY=$(python3 -c 'import base64,os;print(base64.b64encode(b"k"*32).decode())')
PORT_FILE="$HOME/port"
python3 - "$PORT_FILE" "$HOME/requests.jsonl" <<'PY' &
import http.server, json, sys
port_file, log = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        open(log, "ab").write(body + b"\n")
        out = json.dumps({"choices": [{"message": {"content": "你好"}}], "model": "m1",
                          "usage": {"prompt_tokens": 7, "completion_tokens": 2}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(port_file, "w").write(str(s.server_port))
s.serve_forever()
PY
SERVER=$!
trap 'kill $SERVER 2>/dev/null; rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
PORT=$(cat "$PORT_FILE")

expect() {  # label, command, args, expected envelope
    local out
    out=$("$IPC" "$2" "$3") || fail "$1: rejected"
    [ "$out" = "$4" ] || fail "$1: got $out"
}
expect blank chat_assistant '{"req":{"content":"   "}}' '{"ok":false,"data":null,"error":"请输入任务描述或问题"}'
[ ! -e "$HOME/.vexalo/work/sessions" ] || [ -z "$(ls -A "$HOME/.vexalo/work/sessions")" ] || fail "blank content stored a session"
expect bad_session chat_assistant '{"req":{"content":"hi","session_id":"a/b"}}' '{"ok":false,"data":null,"error":"会话 ID 不合法"}'
if "$IPC" chat_assistant '{"req":{"content":"hi","mode":null}}' >/dev/null 2>&1; then fail "null mode was not rejected"; fi
expect cancel cancel_chat_assistant_stream '{"requestId":"nope"}' '{"ok":true,"data":null,"error":null}'
expect cancel_blank cancel_chat_assistant_stream '{"requestId":"  "}' '{"ok":false,"data":null,"error":"request_id 不能为空"}'
expect clarify_blank respond_to_clarification '{"requestId":"r","callId":"c","response":"  "}' '{"ok":false,"data":null,"error":"回复内容不能为空"}'
expect clarify_none respond_to_clarification '{"requestId":"r","callId":"c","response":"x"}' '{"ok":false,"data":null,"error":"未找到对应的澄清请求"}'
expect pet_none respond_to_pet_clarification '{"requestId":"r","callId":"c","response":"x"}' '{"ok":false,"data":null,"error":"未找到对应的宠物澄清请求"}'

"$IPC" add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"k1\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" >/dev/null || fail "add provider"
"$IPC" switch_role_cmd '{"req":{"role":"general","provider_id":"fake","protocol":"openai","model_id":"m1"}}' >/dev/null || fail "switch role"
OUT=$("$IPC" chat_assistant '{"req":{"content":"hi","mode":"chat"}}') || fail "chat rejected"
python3 - "$OUT" "$HOME" <<'PY' || fail "chat answer: $OUT"
import json, sys, pathlib
out, home = sys.argv[1], pathlib.Path(sys.argv[2])
reply = json.loads(out, object_pairs_hook=list)
data = dict(reply)["data"]
assert [k for k, _ in data] == ["reply", "mode", "session_id", "model", "usage_prompt_tokens", "usage_completion_tokens"], data
d = dict(data)
assert d["reply"] == "你好" and d["model"] == "m1", d
lines = (home / ".vexalo/work/sessions" / d["session_id"] / "messages.jsonl").read_text().splitlines()
assert len(lines) == 2 and json.loads(lines[1])["model"] == "m1", lines
req = json.loads((home / "requests.jsonl").read_text().splitlines()[0])
assert req["messages"][0]["role"] == "system" and req["messages"][-1]["content"] == "hi", req
PY
echo "chat_ipc: ok"
