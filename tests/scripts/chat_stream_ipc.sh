#!/usr/bin/env bash
# One agent turn through `vexalo-ipc --stdio` against a loopback OpenAI-style SSE provider: the
# model asks for `run_command`, the page approves it mid-turn, the model answers; then the stored
# exchange, the trace and the released approval are checked.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
export VEXALO_MASTER_KEY=$(python3 -c 'import base64;print(base64.b64encode(b"k"*32).decode())')
PORT_FILE="$HOME/port"
python3 - "$PORT_FILE" <<'PY' &
import http.server, json, sys
port_file = sys.argv[1]
count = {"n": 0}
def sse(obj): return ("data: " + json.dumps(obj, ensure_ascii=False) + "\n\n").encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        count["n"] += 1
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        if count["n"] == 1:
            frag = {"index": 0, "id": "call_1", "function": {"name": "run_command", "arguments": "{\"command\":\"echo hello\"}"}}
            self.wfile.write(sse({"choices": [{"index": 0, "delta": {"tool_calls": [frag]}}]}))
        else:
            for piece in ["目录里", "有文件"]:
                self.wfile.write(sse({"choices": [{"index": 0, "delta": {"content": piece}}]}))
        self.wfile.write(sse({"choices": [], "usage": {"prompt_tokens": 9, "completion_tokens": 4}}))
        self.wfile.write(b"data: [DONE]\n\n")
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
mkdir -p "$HOME/.vexalo"
printf '[general]\napproval_mode = "auto_read"\ndebug_trace_enabled = true\n' > "$HOME/.vexalo/config.toml"
"$IPC" add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"sk-abcdef123456\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" >/dev/null || fail "add provider"
"$IPC" switch_role_cmd '{"req":{"role":"general","provider_id":"fake","protocol":"openai","model_id":"m1"}}' >/dev/null || fail "switch role"

python3 - "$IPC" "$HOME" <<'PY' || fail "turn"
import json, subprocess, sys, pathlib
ipc, home = sys.argv[1], pathlib.Path(sys.argv[2])
p = subprocess.Popen([ipc, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def send(obj):
    p.stdin.write(json.dumps(obj, ensure_ascii=False) + "\n"); p.stdin.flush()
send({"id": 1, "cmd": "chat_assistant_stream",
      "args": {"req": {"content": "列出文件", "mode": "agent", "request_id": "r1", "session_id": "s1"}}})
events, replies = [], {}
while 1 not in replies:
    line = p.stdout.readline()
    assert line, "driver ended early"
    msg = json.loads(line)
    if "event" in msg:
        events.append((msg["event"], msg["payload"]))
        if msg["event"] == "chat-stream-tool-pending":
            send({"id": 2, "cmd": "approve_tool_call", "args": {"requestId": "r1", "callId": "call_1", "scope": "once"}})
    elif "reply" in msg:
        replies[msg["id"]] = msg["reply"]
send({"id": 3, "cmd": "approve_tool_call", "args": {"requestId": "r1", "callId": "call_1"}})
p.stdin.close()
for line in p.stdout:
    msg = json.loads(line)
    if "reply" in msg: replies[msg["id"]] = msg["reply"]
p.wait()
names = [e for e, _ in events if e.startswith("chat-stream-")]
assert names == ["chat-stream-tool-call", "chat-stream-tool-pending", "chat-stream-tool-result",
                 "chat-stream-chunk", "chat-stream-chunk", "chat-stream-done"], names
assert events[0][1] == {"request_id": "r1", "call_id": "call_1", "name": "run_command",
                        "arguments": "{\"command\":\"echo hello\"}", "requires_approval": True}, events[0]
result = dict(events)["chat-stream-tool-result"]
assert result["output"] == "退出码: 0\n\n标准输出:\nhello\n" and result["error"] is None, result
assert replies[2] == {"ok": True, "data": None, "error": None}, replies[2]
r = replies[1]
assert r["ok"] and r["data"]["reply"] == "目录里有文件" and r["data"]["session_id"] == "s1", r
assert r["data"]["usage_prompt_tokens"] == 18, r
assert replies[3]["error"] == "该工具调用不在待审批列表中，可能已过期", replies[3]
session = home / ".vexalo/work/sessions/s1"
lines = [json.loads(l) for l in (session / "messages.jsonl").read_text().splitlines()]
assert len(lines) == 2 and lines[0]["timestamp"] == lines[1]["timestamp"], lines
assert lines[1]["segments"][0]["toolCall"]["status"] == "done", lines[1]
assert json.loads((session / "task.json").read_text())["status"] == "completed"
trace = [json.loads(l)["kind"] for l in (home / ".vexalo/work/traces/s1/r1.jsonl").read_text().splitlines()]
assert trace == ["setup", "llm_request", "llm_response", "tool_call", "tool_result",
                 "llm_request", "llm_response", "finish"], trace
PY
echo "chat_stream_ipc: ok"
