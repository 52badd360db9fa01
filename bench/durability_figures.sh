#!/usr/bin/env bash
# What the flushes cost: a settings store write (switch_role_cmd) and a chat turn (chat_assistant
# against a loopback provider), each run N times in one `vexalo-ipc --stdio` process, for one or
# more builds of the driver. Prints per operation the flushes (fsync and fdatasync, counted with
# strace) and the wall time (a separate run without strace).
#   bench/durability_figures.sh [N] DRIVER...   (default: build/bin/vexalo-ipc)
set -euo pipefail
N=${1:-20}
shift || true
[ $# -gt 0 ] || set -- "$(dirname "$0")/../build/bin/vexalo-ipc"
BASE=$(mktemp -d)
SERVER=
trap '[ -n "$SERVER" ] && kill $SERVER 2>/dev/null; rm -rf "$BASE"' EXIT
export VEXALO_MASTER_KEY=$(python3 -c 'import base64;print(base64.b64encode(b"k"*32).decode())')

python3 "$(dirname "$0")/../tests/fakes/chat_model.py" "$BASE/port" &
SERVER=$!
for _ in $(seq 50); do [ -s "$BASE/port" ] && break; sleep 0.1; done
PORT=$(cat "$BASE/port")

lines() {  # kind → N request lines
    for i in $(seq "$N"); do
        case $1 in
            store) role=$([ $((i % 2)) = 0 ] && echo general || echo fast)
                   echo "{\"id\":$i,\"cmd\":\"switch_role_cmd\",\"args\":{\"req\":{\"role\":\"$role\",\"provider_id\":\"fake\",\"protocol\":\"openai\",\"model_id\":\"m1\"}}}" ;;
            turn) echo "{\"id\":$i,\"cmd\":\"chat_assistant\",\"args\":{\"req\":{\"content\":\"第 $i 句\",\"mode\":\"chat\",\"session_id\":\"bench\"}}}" ;;
            none) echo "{\"id\":$i,\"cmd\":\"get_vexalo_info\",\"args\":{}}" ;;
        esac
    done
}
# Runs the lines one after the other (each sent once the previous answered) and prints the median
# time of one answer in milliseconds.
serial() {  # driver, kind
    python3 - "$1" "$2" <<'PY'
import subprocess, sys, json, time, statistics
driver, path = sys.argv[1], sys.argv[2]
p = subprocess.Popen([driver, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
times = []
for line in open(path):
    start = time.perf_counter()
    p.stdin.write(line); p.stdin.flush()
    while True:
        out = json.loads(p.stdout.readline())
        if "id" in out: break
    times.append((time.perf_counter() - start) * 1000)
p.stdin.close(); p.wait()
print(f"{statistics.median(times):.2f}")
PY
}
prepare() {  # driver, home
    HOME=$2 "$1" add_provider_cmd "{\"req\":{\"name\":\"fake\",\"api_key\":\"k1\",\"protocol\":\"openai\",\"base_url\":\"http://127.0.0.1:$PORT\",\"models\":[\"m1\"]}}" >/dev/null
    HOME=$2 "$1" switch_role_cmd '{"req":{"role":"general","provider_id":"fake","protocol":"openai","model_id":"m1"}}' >/dev/null
}
printf '%-36s %-6s %8s %14s\n' driver op flushes "median ms"
for driver in "$@"; do
    for kind in store turn; do
        lines $kind >"$BASE/$kind.jsonl"
        h=$BASE/h.$kind.$RANDOM; mkdir -p "$h"; prepare "$driver" "$h"
        HOME=$h strace -f -qq -o "$BASE/trace" -e trace=fsync,fdatasync "$driver" --stdio <"$BASE/$kind.jsonl" >/dev/null 2>&1
        flushes=$(grep -cE '^[0-9]+ +(fsync|fdatasync)\(' "$BASE/trace" || true)
        h2=$BASE/t.$kind.$RANDOM; mkdir -p "$h2"; prepare "$driver" "$h2"
        ms=$(HOME=$h2 serial "$driver" "$BASE/$kind.jsonl")
        printf '%-36s %-6s %8s %14s\n' "$driver" $kind "$(python3 -c "print(f'{$flushes/$N:.1f}')")" "$ms"
    done
done
