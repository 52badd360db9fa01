#!/usr/bin/env bash
# Runs a command on a virtual display (Xvfb) with a session bus of its own, and returns only once
# everything it started has ended: the display, the bus and any process the command left behind (a
# window or a WebDriver of a failed test). The exit status is the command's. The start-up chatter of
# the session bus and of the accessibility registry it starts is left out of standard error.
#   scripts/headless.sh COMMAND [ARGS…]      (HEADLESS_SCREEN: the screen, default 1920x1080x24)
set -uo pipefail
if [ $# -eq 0 ]; then echo "usage: $0 COMMAND [ARGS…]" >&2; exit 2; fi
screen="${HEADLESS_SCREEN:-1920x1080x24}"

# Nothing runs without a folder of our own: every path below, and the clean-up's search for what still
# holds the run's pipes, is inside it.
if ! work=$(mktemp -d) || [ -z "$work" ] || [ ! -d "$work" ]; then
  echo "无法创建临时目录 (TMPDIR=${TMPDIR:-/tmp})，未运行命令" >&2
  exit 1
fi
xvfb=""
xvfb_n=""
group=""
filters=()
# Every process started for the command carries this mark in its environment, so that one that left
# the command's process group (a new session of its own) is still found.
token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
if [ ${#token} -ne 16 ]; then
  echo "无法生成运行标记，未运行命令" >&2
  rm -rf "$work"
  exit 1
fi

# Ends every process of the run: the process group, then whatever still carries the mark or still
# holds one of the run's two pipes (which would keep the output filters, and a pipe the caller reads,
# open). Both tests compare whole strings, never a pattern: the mark is a random value of ours, the
# pipes are two named files in our own folder; the filters, the display and this shell are left alone.
end_processes() {
  local sig=$1 pid others
  [ -n "$group" ] && kill "-$sig" -- "-$group" 2>/dev/null
  others=$( {
    grep -l -z -x -F "VEXALO_HEADLESS_RUN=$token" /proc/[0-9]*/environ 2>/dev/null
    find /proc/[0-9]*/fd -type l -printf '%l\t%p\n' 2>/dev/null |
      OUT="$work/out" ERR="$work/err" awk -F'\t' '$1 == ENVIRON["OUT"] || $1 == ENVIRON["ERR"] { print $2 }'
  } | cut -d/ -f3 | sort -u)
  for pid in $others; do
    [[ " ${filters[*]} $xvfb $$ " == *" $pid "* ]] || kill "-$sig" "$pid" 2>/dev/null
  done
}
# The display ends by its own TERM, so that it removes its lock and socket; only one that does not end
# in 5 s is killed, and then its lock (which names it) is removed here.
end_display() {
  kill -TERM "$xvfb" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$xvfb" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$xvfb" 2>/dev/null; then
    kill -KILL "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    if [ -n "$xvfb_n" ] && [ "$(tr -d ' \n' <"/tmp/.X$xvfb_n-lock" 2>/dev/null)" = "$xvfb" ]; then
      rm -f "/tmp/.X$xvfb_n-lock" "/tmp/.X11-unix/X$xvfb_n"
    fi
  fi
  wait "$xvfb" 2>/dev/null
  xvfb=""
}
cleanup() {
  # The command's processes first (they may still draw on the display), then the display.
  if [ -n "$group" ]; then
    end_processes TERM
    for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    end_processes KILL
  fi
  [ -n "$xvfb" ] && end_display
  [ ${#filters[@]} -gt 0 ] && wait "${filters[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

# A display of our own: the first free number from 99 up, with a cookie only our clients know.
export XAUTHORITY="$work/Xauthority"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
display=""
for n in $(seq 99 199); do
  [ -e "/tmp/.X$n-lock" ] && continue
  : > "$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add ":$n" . "$cookie" 2>/dev/null
  Xvfb ":$n" -screen 0 "$screen" -nolisten tcp -auth "$XAUTHORITY" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  xvfb_n=$n
  for _ in $(seq 100); do
    if ! kill -0 "$xvfb" 2>/dev/null; then break; fi
    if xdpyinfo -display ":$n" >/dev/null 2>&1; then display=":$n"; break; fi
    sleep 0.05
  done
  [ -n "$display" ] && break
  end_display
done
if [ -z "$display" ]; then
  echo "虚拟显示器 (Xvfb) 启动失败:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY="$display"

# The command writes into pipes of ours, read by two filters that end when the last writer is gone.
mkfifo "$work/out" "$work/err"
cat <"$work/out" &
filters+=($!)
grep -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon is running with well-known name' <"$work/err" >&2 &
filters+=($!)

# Job control puts the command in a process group of its own, so that whatever it leaves behind can be
# ended with it.
set -m
VEXALO_HEADLESS_RUN="$token" dbus-run-session -- "$@" >"$work/out" 2>"$work/err" &
group=$!
set +m
wait "$group"
status=$?
exit "$status"
