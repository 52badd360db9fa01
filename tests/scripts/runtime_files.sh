#!/usr/bin/env bash
# Start-up creates the runtime files in an empty home, leaves them alone on the next start, and
# reports (without stopping) a soul.md that is not a file.
set -euo pipefail
bin="${VEXALO_BIN_DIR:?}/vexalo-ipc"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

set +e
HOME="$home" "$bin" no_such_command >/dev/null 2>"$home/err1"
rc=$?
set -e
[ "$rc" = 2 ] || fail "unknown command should exit 2, got $rc"
work="$home/.vexalo/work"
[ -d "$work/stat" ] || fail "stat folder missing"
[ -f "$work/memory/memory.md" ] && [ ! -s "$work/memory/memory.md" ] || fail "memory.md not an empty file"
[ "$(stat -c %s "$work/soul.md")" = 1928 ] || fail "soul.md is not 1928 bytes"
[ "$(sed -n 1p "$work/soul.md")" = "---" ] || fail "soul.md line 1"
[ "$(sed -n 8p "$work/soul.md")" = "# SOUL.md - 维萨洛长期灵魂补充" ] || fail "soul.md line 8"
[ "$(tail -c 25 "$work/soul.md")" = "$(printf '它可以持续进化。_\n' | tail -c 25)" ] || fail "soul.md ending"
grep -q "初始化记忆与个性文件失败" "$home/err1" && fail "unexpected start-up error"

m1="$(stat -c %Y.%y "$work/soul.md" "$work/memory/memory.md")"
sleep 0.05
HOME="$home" "$bin" no_such_command >/dev/null 2>&1 || true
m2="$(stat -c %Y.%y "$work/soul.md" "$work/memory/memory.md")"
[ "$m1" = "$m2" ] || fail "a second start changed the runtime files"

home2="$(mktemp -d)"
trap 'rm -rf "$home" "$home2"' EXIT
mkdir -p "$home2/.vexalo/work/soul.md"
set +e
HOME="$home2" "$bin" no_such_command >/dev/null 2>"$home2/err"
rc=$?
set -e
[ "$rc" = 2 ] || fail "start-up did not go on to answer the driver (exit $rc)"
grep -q "^初始化记忆与个性文件失败: 个性文件路径不是文件: $home2/.vexalo/work/soul.md\$" "$home2/err" \
    || fail "missing start-up message: $(cat "$home2/err")"
echo "runtime_files: 1 passed, 0 failed"
