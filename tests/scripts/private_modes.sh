#!/usr/bin/env bash
# The data under ~/.vexalo is the user's alone whatever the umask: after a day's use under umask
# 022 and 002 no folder or file is open to group or others; an older tree made open is closed at the
# next start; a master key file that others can read or replace, or that is not the user's, is
# refused with a clear error and nothing is written.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
BASE=$(mktemp -d)
SERVER=
trap '[ -n "$SERVER" ] && kill $SERVER 2>/dev/null; rm -rf "$BASE"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset VEXALO_MASTER_KEY VEXALO_MASTER_KEY_FILE

PORT_FILE=$BASE/port
python3 "$VEXALO_SOURCE_DIR/tests/fakes/chat_model.py" "$PORT_FILE" &
SERVER=$!
for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
PORT=$(cat "$PORT_FILE")

run() {  # label, command, args: must answer ok
    local out
    out=$("$IPC" "$2" "$3" 2>/dev/null) || fail "$1: rejected"
    case "$out" in '{"ok":true'*) ;; *) fail "$1: $out" ;; esac
}
# Anything below the data folder open to group or others (links aside).
open_entries() { find "$1" ! -type l -perm /077 -printf '%m %p\n'; }

use_a_day() {
    run provider add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"k1\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}"
    run role switch_role_cmd '{"req":{"role":"general","provider_id":"fake","protocol":"openai","model_id":"m1"}}'
    run chat chat_assistant '{"req":{"content":"hi","mode":"chat"}}'
    run soul update_character_soul_cmd '{"characterId":"vexalo","content":"灵魂"}'
    run note update_character_memory_detail_cmd '{"characterId":"vexalo","slug":"likes","content":"茶"}'
    run character create_character_cmd '{"req":{"name":"助手"}}'
    run entry create_memory_entry_cmd '{"req":{"content":"喜欢喝茶","memory_type":"semantic"}}'
    run task create_scheduled_task_cmd '{"req":{"title":"t","cron":"0 0 9 * * *","prompt":"早上好","mode":"chat","enabled":true}}'
    run favorite add_favorite_cmd '{"req":{"session_id":"s","character_id":"vexalo","message_role":"assistant","message_content":"你好","message_timestamp":"2024-01-01T00:00:00+00:00"}}'
}

for mask in 022 002; do
    export HOME=$BASE/home.$mask
    mkdir -p "$HOME"
    (umask $mask; use_a_day)
    left=$(open_entries "$HOME/.vexalo")
    [ -z "$left" ] || fail "under umask $mask these are open to others:
$left"
    [ "$(stat -c %a "$HOME/.vexalo/settings/master_key.bin")" = 600 ] || fail "key mode under $mask"
done

# An installation from before, opened up: the next start closes its root at once and the rest soon.
export HOME=$BASE/home.022
chmod -R go+rwX "$HOME/.vexalo"
"$IPC" --stdio < <(sleep 1) >/dev/null 2>&1 || fail "start on an open tree"
# All but the master key, which others could have written: it is refused below, not closed.
left=$(open_entries "$HOME/.vexalo" | grep -v '/settings/master_key\.bin$' || true)
[ -z "$left" ] || fail "an open tree was not closed at start:
$left"
[ "$(stat -c %a "$HOME/.vexalo/settings/master_key.bin")" = 666 ] || fail "the open key was closed quietly"
chmod 600 "$HOME/.vexalo/settings/master_key.bin"

# A master key file others can read or write, or that is not the user's: refused, nothing written.
KEY=$HOME/.vexalo/settings/master_key.bin
PROVIDERS=$HOME/.vexalo/settings/providers.toml
cp "$PROVIDERS" "$BASE/providers.before"
refused() {  # label, expected words
    local out
    out=$("$IPC" add_provider_cmd "{\"req\":{\"name\":\"other\",\"api_key\":\"k2\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" 2>/dev/null) || true
    case "$out" in *'"ok":false'*"$2"*) ;; *) fail "$1: $out" ;; esac
    cmp -s "$PROVIDERS" "$BASE/providers.before" || fail "$1: providers.toml changed"
}
for mode in 640 604 620 660; do
    chmod $mode "$KEY"
    refused "key mode $mode" "密钥文件可被其他用户读写"
done
chmod 600 "$KEY"
if [ "$(id -u)" = 0 ]; then
    chown 65534 "$KEY"
    refused "key of another user" "密钥文件不属于当前用户"
    chown 0 "$KEY"
fi
run "key closed again" add_provider_cmd "{\"req\":{\"name\":\"other\",\"api_key\":\"k2\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}"
echo "private modes: ok under umask 022 and 002"
