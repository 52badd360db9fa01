#!/usr/bin/env bash
# What a command answered is on the disk before it answers, as the system calls show (strace with
# descriptor paths): a chat turn's log is flushed before the state that counts it is renamed into
# place, the session's folder and sessions/ are flushed after the new names, a settings store's
# folder after its rename, and a memory entry, a pricing rule and a favourite wait for their commit
# (a flushed write-ahead log), while a turn's usage row does not.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
command -v strace >/dev/null || { echo "strace is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
export HOME=$(mktemp -d)
export VEXALO_MASTER_KEY=$(python3 -c 'import base64;print(base64.b64encode(b"k"*32).decode())')
SERVER=
trap '[ -n "$SERVER" ] && kill $SERVER 2>/dev/null; rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

PORT_FILE=$HOME/port
python3 "$VEXALO_SOURCE_DIR/tests/fakes/chat_model.py" "$PORT_FILE" &
SERVER=$!
for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
PORT=$(cat "$PORT_FILE")

TRACE=$HOME/trace
traced() {  # command, args → the trace of its file calls in $TRACE
    strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat -o "$TRACE" \
        "$IPC" "$1" "$2" >"$HOME/out" 2>/dev/null || fail "$1 rejected"
    grep -q '"ok":true' "$HOME/out" || fail "$1: $(cat "$HOME/out")"
}
# The line number of the first trace line matching the pattern after line $2 (0: from the start).
line_of() { awk -v from="${2:-0}" -v pat="$1" 'NR > from && $0 ~ pat { print NR; exit }' "$TRACE"; }
count() { grep -cE "$1" "$TRACE" || true; }

V=$HOME/.vexalo
"$IPC" add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"k1\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" >/dev/null || fail "provider"
traced switch_role_cmd '{"req":{"role":"general","provider_id":"fake","protocol":"openai","model_id":"m1"}}'
r=$(line_of 'rename.*active\.toml')
[ -n "$r" ] || fail "no rename of active.toml: $(cat "$TRACE")"
[ -n "$(line_of "fsync\\([0-9]+<$V/settings>\\)" "$r")" ] || fail "settings/ not flushed after the store's rename"
echo "store write: $(count 'fsync|fdatasync') flushes"

traced chat_assistant '{"req":{"content":"hi","mode":"chat","session_id":"s1"}}'
S=$V/work/sessions/s1
m=$(line_of "mkdir.*sessions/s1\"")
[ -n "$m" ] || fail "no mkdir of the session"
[ -n "$(line_of "fsync\\([0-9]+<$V/work/sessions>\\)" "$m")" ] || fail "sessions/ not flushed after the new session"
d=$(line_of "fdatasync\\([0-9]+<$S/messages\\.jsonl>\\)")
r=$(line_of "rename.*$S/state\\.json\"")
[ -n "$d" ] || fail "the log was not flushed"
[ -n "$r" ] && [ "$d" -lt "$r" ] || fail "the log was flushed after the state that counts it ($d, $r)"
[ -n "$(line_of "fsync\\([0-9]+<$S>\\)" "$r")" ] || fail "the session's folder not flushed after its state"
usage_syncs=$(count "(fsync|fdatasync)\\([0-9]+<$V/work/stat/usage\\.sqlite3-wal>")
echo "chat turn: $(count 'fsync|fdatasync') flushes ($usage_syncs of the usage database)"

wal_synced() { [ "$(count "(fsync|fdatasync)\\([0-9]+<$V/work/stat/usage\\.sqlite3-wal>")" -gt 0 ]; }
traced create_memory_entry_cmd '{"req":{"content":"喜欢喝茶","memory_type":"semantic"}}'
wal_synced || fail "a memory entry's commit did not wait for the disk"
traced add_favorite_cmd '{"req":{"session_id":"s1","character_id":"vexalo","message_role":"assistant","message_content":"你好","message_timestamp":"2024-01-01T00:00:00+00:00"}}'
wal_synced || fail "a favourite's commit did not wait for the disk"
traced upsert_token_pricing_cmd '{"req":{"provider_name":"fake","protocol":"openai","model_id":"m1","prompt_price_per_million":1,"completion_price_per_million":2,"currency":"USD"}}'
wal_synced || fail "a pricing rule's commit did not wait for the disk"
echo "disk order: ok"
