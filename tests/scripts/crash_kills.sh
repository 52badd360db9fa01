#!/usr/bin/env bash
# Kills vexalo-ipc at system calls of the writes that replace a character's files (strace's fault
# injection, SIGKILL at the call), then starts it again cleanly: the default character built at the
# first start of an older installation, and the soul and memory index that the replayed memory
# maintenance rewrites, are each the old text or the new one, never empty or cut.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
command -v strace >/dev/null || { echo "strace is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
BASE=$(mktemp -d)
SERVER=
trap '[ -n "$SERVER" ] && kill $SERVER 2>/dev/null; rm -rf "$BASE"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export VEXALO_MASTER_KEY=$(python3 -c 'import base64;print(base64.b64encode(b"k"*32).decode())')
KILLS=0

# One start under strace with `inject` (strace's options), killed where they say; its end status is
# not checked: a kill that did not fire leaves a normal end.
killed_run() {  # home, strace options..., then -- and the driver's arguments
    local home=$1; shift
    local opts=()
    while [ "$1" != "--" ]; do opts+=("$1"); shift; done
    shift
    # Not the subshell's last command, so the kill ends strace and not the subshell (no job notice).
    (HOME=$home strace -f -qq -o /dev/null "${opts[@]}" "$IPC" "$@" </dev/null >/dev/null 2>&1; exit $?) 2>/dev/null || true
    KILLS=$((KILLS + 1))
}

soul_of() {  # home → the default character's soul through the command
    HOME=$1 "$IPC" get_character_soul_cmd '{"characterId":"vexalo"}' |
        python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["ok"], r; print(r["data"]["content"], end="")'
}

# 1. The first start of an older installation: its global soul and memory move into the default
# character. Kills at the writes and renames of the files and of the folder, and at the first
# calls of each kind that the start makes.
old_home() {
    local h=$BASE/old.$1
    rm -rf "$h"; mkdir -p "$h/.vexalo/work/memory"
    printf '旧的灵魂' >"$h/.vexalo/work/soul.md"
    printf '旧的记忆' >"$h/.vexalo/work/memory/memory.md"
    echo "$h"
}
check_migrated() {  # home, label
    local c=$1/.vexalo/characters/vexalo
    [ "$(soul_of "$1")" = "旧的灵魂" ] || fail "$2: soul is '$(cat "$c/soul.md" 2>/dev/null)'"
    [ "$(cat "$c/memory/index.md")" = "旧的记忆" ] || fail "$2: memory index is '$(cat "$c/memory/index.md")'"
}
n=0
# Paths below characters/: the new folder's files, the folder itself and its parent.
for spec in "write vexalo/soul.md" "write vexalo/memory/index.md" "write .vexalo.building/soul.md" \
            "rename .vexalo.building/soul.md" "rename .vexalo.building/memory/index.md" "rename vexalo" \
            "fsync .vexalo.building" "fsync ." "openat vexalo/soul.md"; do
    set -- $spec
    n=$((n + 1))
    h=$(old_home $n)
    p=$h/.vexalo/characters; [ "$2" = . ] || p=$p/$2
    killed_run "$h" -P "$p" -e inject=$1:signal=KILL -- list_characters_cmd '{}'
    check_migrated "$h" "migration killed at $spec"
done
for call in openat write rename mkdir fsync; do
    for when in 1 8 30; do
        n=$((n + 1))
        h=$(old_home $n)
        killed_run "$h" -e inject=$call:signal=KILL:when=$when -- list_characters_cmd '{}'
        check_migrated "$h" "migration killed at $call #$when"
    done
done

# 2. The memory maintenance replayed at start (--setup) rewrites the soul and the index; a kill at
# their writes keeps the old texts and the marker, and the next start finishes the rewrite.
PORT_FILE=$BASE/port
python3 "$VEXALO_SOURCE_DIR/tests/fakes/chat_model.py" "$PORT_FILE" --no-usage \
    --content '{"memory_updated": true, "memory_index_content": "新的记忆", "memory_details": [], "soul_updated": true, "soul_content": "新的灵魂"}' &
SERVER=$!
for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
PORT=$(cat "$PORT_FILE")

TEMPLATE=$BASE/maint.template
HOME=$TEMPLATE "$IPC" add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"k1\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" >/dev/null || fail "add provider"
for role in general fast; do
    HOME=$TEMPLATE "$IPC" switch_role_cmd "{\"req\":{\"role\":\"$role\",\"provider_id\":\"fake\",\"protocol\":\"openai\",\"model_id\":\"m1\"}}" >/dev/null || fail "switch role"
done
HOME=$TEMPLATE "$IPC" update_character_soul_cmd '{"characterId":"vexalo","content":"旧的灵魂"}' >/dev/null || fail "soul"
S=$TEMPLATE/.vexalo/work/sessions/s1
mkdir -p "$S"
printf '%s\n%s\n' '{"role":"user","content":"以后请用中文回答我","timestamp":"2024-01-01T00:00:00+00:00"}' \
    '{"role":"assistant","content":"好的","timestamp":"2024-01-01T00:00:01+00:00"}' >"$S/messages.jsonl"
printf '{"title":"t"}' >"$S/state.json"
printf '%s' "旧的记忆" >"$TEMPLATE/.vexalo/characters/vexalo/memory/index.md"
MARKER='{"assistant_reply":"好的","character_id":"","mode":"chat","session_id":"s1","user_content":"以后请用中文回答我","workspace_id":"","written_at":"2024-01-01T00:00:00+00:00"}'

# The marker, or the claim a replay renamed it to, is still there.
pending() { compgen -G "$1/.pending_maintenance*" >/dev/null; }
# Runs the setup step with its replay and waits (at most 20 s) until the marker is gone or the
# driver was killed. Gives the driver's end status (137: killed).
replay() {  # home, strace options...
    local home=$1; shift
    local s=$home/.vexalo/work/sessions/s1
    local rc=0
    (HOME=$home strace -f -qq -o /dev/null "$@" "$IPC" --setup --stdio \
        < <(for _ in $(seq 200); do pending "$s" || break; sleep 0.1; done) >/dev/null 2>&1; exit $?) 2>/dev/null || rc=$?
    return $rc
}
# Paths below the default character's folder ("." is the folder).
for spec in "write soul.md" "rename soul.md" "write memory/index.md" "rename memory/index.md" \
            "fsync ." "fsync memory" "openat soul.md"; do
    set -- $spec
    n=$((n + 1))
    h=$BASE/maint.$n
    cp -a "$TEMPLATE" "$h"
    printf '%s' "$MARKER" >"$h/.vexalo/work/sessions/s1/.pending_maintenance"
    c=$h/.vexalo/characters/vexalo
    p=$c; [ "$2" = . ] || p=$c/$2
    rc=0; replay "$h" -P "$p" -e inject=$1:signal=KILL || rc=$?
    KILLS=$((KILLS + 1))
    soul=$(cat "$c/soul.md"); index=$(cat "$c/memory/index.md")
    case "$soul" in 旧的灵魂|新的灵魂) ;; *) fail "maintenance killed at $spec: soul is '$soul'" ;; esac
    case "$index" in 旧的记忆|新的记忆) ;; *) fail "maintenance killed at $spec: index is '$index'" ;; esac
    # Killed before it finished: the exchange is still pending for the next start.
    if [ "$rc" = 137 ]; then
        pending "$h/.vexalo/work/sessions/s1" || fail "maintenance killed at $spec: marker gone"
    fi
    replay "$h"
    [ "$(soul_of "$h")" = "新的灵魂" ] || fail "after the kill at $spec the replay left the soul '$(cat "$c/soul.md")'"
    [ "$(cat "$c/memory/index.md")" = "新的记忆" ] || fail "after the kill at $spec the replay left the index"
done
echo "crash kills: $KILLS killed starts, every character file old or new and whole"
