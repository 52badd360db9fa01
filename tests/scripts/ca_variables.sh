#!/usr/bin/env bash
# The certificate authorities named in SSL_CERT_FILE, CURL_CA_BUNDLE and SSL_CERT_DIR, as a user
# without root behind a TLS-inspecting proxy sets them: a provider test and a streamed chat turn
# through `vexalo-ipc` against a TLS endpoint on loopback whose CA is made here, and an https proxy
# with a CA of its own. The keys live in the temporary HOME only.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
FAKE="${VEXALO_SOURCE_DIR:-$(dirname "$0")/../..}/tests/fakes/tls_chat_model.py"
export HOME=$(mktemp -d)
export VEXALO_MASTER_KEY=$(python3 -S -c 'import base64;print(base64.b64encode(b"k"*32).decode())')
unset SSL_CERT_FILE CURL_CA_BUNDLE SSL_CERT_DIR http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
SERVER=
trap '[ -n "$SERVER" ] && kill $SERVER 2>/dev/null; rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

PKI="$HOME/pki"
mkdir -p "$PKI/dir" "$PKI/wrongdir"
# A CA and a certificate it signs for 127.0.0.1 (the address the clients call).
make_ca() {  # name
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1 test CA" \
        -keyout "$PKI/$1-ca.key" -out "$PKI/$1-ca.pem" 2>/dev/null
}
make_leaf() {  # ca name
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$PKI/$2.key" -out "$PKI/$2.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$PKI/$2.ext"
    openssl x509 -req -in "$PKI/$2.csr" -CA "$PKI/$1-ca.pem" -CAkey "$PKI/$1-ca.key" -CAcreateserial \
        -days 2 -extfile "$PKI/$2.ext" -out "$PKI/$2.pem" 2>/dev/null
}
make_ca model; make_ca proxy; make_ca other
make_leaf model server; make_leaf proxy proxy
cp "$PKI/model-ca.pem" "$PKI/dir/"; openssl rehash "$PKI/dir" 2>/dev/null || c_rehash "$PKI/dir" >/dev/null
cp "$PKI/other-ca.pem" "$PKI/wrongdir/"; openssl rehash "$PKI/wrongdir" 2>/dev/null || c_rehash "$PKI/wrongdir" >/dev/null
cat "$PKI/model-ca.pem" "$PKI/proxy-ca.pem" > "$PKI/both.pem"
ls "$PKI/dir" | grep -q '\.0$' || fail "no hashed name in the CA folder"

PORT_FILE="$HOME/ports"
python3 -S "$FAKE" "$PORT_FILE" "$PKI/server.pem" "$PKI/server.key" \
    --proxy-cert "$PKI/proxy.pem" --proxy-key "$PKI/proxy.key" --content "证书已信任" &
SERVER=$!
for _ in $(seq 300); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
read -r PORT PROXY_PORT < "$PORT_FILE"

mkdir -p "$HOME/.vexalo"
"$IPC" add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"sk-abcdef123456\",\"protocol\":\"openai\",\"base_url\":\"https://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" >/dev/null || fail "add provider"
"$IPC" switch_role_cmd '{"req":{"role":"general","provider_id":"fake","protocol":"openai","model_id":"m1"}}' >/dev/null || fail "switch role"

python3 -S - "$IPC" "$PKI" "$PROXY_PORT" <<'PY' || fail "CA cases"
import json, os, subprocess, sys
ipc, pki, proxy_port = sys.argv[1], sys.argv[2], sys.argv[3]
NAMES = ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR", "HTTPS_PROXY")

def env_with(**given):
    env = {k: v for k, v in os.environ.items() if k not in NAMES}
    env.update(given)
    return env

def provider_test(**given):
    out = subprocess.run([ipc, "test_provider_cmd",
                          json.dumps({"req": {"provider_id": "fake", "protocol": "openai", "model_id": "m1"}})],
                         env=env_with(**given), capture_output=True, text=True, timeout=60).stdout
    reply = json.loads(out)
    assert reply["ok"], reply
    return reply["data"]

model, proxy, other = (f"{pki}/{n}-ca.pem" for n in ("model", "proxy", "other"))
missing = f"{pki}/absent.pem"
https_proxy = f"https://127.0.0.1:{proxy_port}"
# (what the environment names, whether the call succeeds, a text its failure must carry)
cases = [
    ({"SSL_CERT_FILE": model}, True, None),
    ({"CURL_CA_BUNDLE": model}, True, None),
    ({"SSL_CERT_DIR": f"{pki}/dir"}, True, None),
    ({}, False, "服务器证书不受信任"),
    ({"SSL_CERT_FILE": other}, False, "服务器证书不受信任"),
    ({"SSL_CERT_DIR": f"{pki}/wrongdir"}, False, "服务器证书不受信任"),
    # SSL_CERT_FILE is the first choice: a wrong one is not mended by a right CURL_CA_BUNDLE.
    ({"SSL_CERT_FILE": other, "CURL_CA_BUNDLE": model}, False, "服务器证书不受信任"),
    ({"SSL_CERT_FILE": missing}, False, "无法读取本机的 CA 证书"),
    # An https proxy is checked against the same authorities as the target.
    ({"SSL_CERT_FILE": f"{pki}/both.pem", "HTTPS_PROXY": https_proxy}, True, None),
    ({"SSL_CERT_FILE": model, "HTTPS_PROXY": https_proxy}, False, ("服务器证书不受信任",)),
    # libcurl refuses the target inside the proxy's tunnel (its alert says "unknown CA") but names
    # only the failed handshake.
    ({"SSL_CERT_FILE": proxy, "HTTPS_PROXY": https_proxy}, False, ("服务器证书不受信任", "与服务器建立 TLS 加密连接失败")),
]
for given, ok, text in cases:
    got = provider_test(**given)
    assert got["success"] is ok, (given, got)
    if ok:
        assert got["response_text"] == "证书已信任", (given, got)
    else:
        shown = got["message"] + " " + (got.get("error_detail") or "")
        wanted = (text,) if isinstance(text, str) else text
        assert any(w in shown for w in wanted), (given, wanted, got)

# A streamed chat turn takes the same set-up.
def turn(request_id, **given):
    p = subprocess.Popen([ipc, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         env=env_with(**given))
    p.stdin.write(json.dumps({"id": 1, "cmd": "chat_assistant_stream", "args": {"req": {
        "content": "你好", "mode": "chat", "request_id": request_id, "session_id": "s-" + request_id}}},
        ensure_ascii=False) + "\n")
    p.stdin.flush()
    chunks, reply = [], None
    for line in p.stdout:
        msg = json.loads(line)
        if msg.get("event") == "chat-stream-chunk":
            chunks.append(msg["payload"])
        if "reply" in msg and msg.get("id") == 1:
            reply = msg["reply"]
            break
    p.stdin.close(); p.wait(timeout=30)
    return chunks, reply

chunks, reply = turn("r1", SSL_CERT_FILE=model)
assert reply["ok"] and reply["data"]["reply"] == "证书已信任", reply
assert len(chunks) >= 2, chunks
chunks, reply = turn("r2", SSL_CERT_DIR=f"{pki}/dir", HTTPS_PROXY=https_proxy, SSL_CERT_FILE=proxy)
assert reply["ok"] and reply["data"]["reply"] == "证书已信任", reply
chunks, reply = turn("r3")
assert not reply["ok"] and "服务器证书不受信任" in reply["error"], reply
PY
echo "ca_variables: ok"
