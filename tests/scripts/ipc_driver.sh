#!/usr/bin/env bash
# vexalo-ipc: one-shot and --stdio modes, exit codes and output framing.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# An unknown name is rejected by the shell layer: exit 2, the text on stderr, nothing on stdout.
set +e
out=$("$IPC" no_such_cmd '{}' 2>/tmp/ipc-err.$$); rc=$?
set -e
[ "$rc" = 2 ] || fail "unknown command exit $rc"
[ -z "$out" ] || fail "unknown command printed on stdout: $out"
grep -q 'no_such_cmd' /tmp/ipc-err.$$ || fail "rejection does not name the command"
rm -f /tmp/ipc-err.$$

# Unparseable JSON arguments are a usage error, not a call.
set +e
"$IPC" no_such_cmd '{not json' >/dev/null 2>&1; rc=$?
set -e
[ "$rc" = 64 ] || fail "bad JSON exit $rc"

# --stdio answers every line, keyed by id, and exits once stdin is closed.
lines=$(printf '%s\n' '{"id":1,"cmd":"nope_a","args":{}}' '{"id":"two","cmd":"nope_b"}' 'garbage' | "$IPC" --stdio)
echo "$lines" | python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
by_id = {r.get("id"): r for r in rows if "id" in r}
assert set(by_id) == {1, "two"}, rows
assert "nope_a" in by_id[1]["rejected"] and "nope_b" in by_id["two"]["rejected"], rows
assert any("error" in r for r in rows if "id" not in r), rows
' || fail "stdio framing: $lines"
# Garbage after a complete value is refused, also behind a NUL byte (which the JSON parser would
# take for the end of its input): neither line is a call.
lines=$(printf '{"id":3,"cmd":"nope_c"}\0garbage\n{"id":4,"cmd":"nope_d"} garbage\n{"id":5,"cmd":"nope_e"}\n' \
  | "$IPC" --stdio)
echo "$lines" | python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
assert [r["id"] for r in rows if "id" in r] == [5], rows
errors = [r for r in rows if "id" not in r]
assert len(errors) == 2 and all(r["error"] == "无效的输入行" for r in errors), rows
' || fail "trailing garbage after NUL: $lines"

echo "ipc driver: ok"
