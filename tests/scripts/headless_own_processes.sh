#!/usr/bin/env bash
# scripts/headless.sh signals only what it started. Runs in a PID namespace of its own with a private
# /tmp, beside decoy processes that hold open files (as every process does), so a clean-up that reached
# beyond its own processes ends a decoy here and nothing outside.
#  - a temporary folder that cannot be made stops the script before it runs anything;
#  - what the command leaves behind (a new session carrying the run's mark, and one with a cleared
#    environment still holding the run's output) is ended; the decoys live on;
#  - the display ends by its own TERM: no /tmp/.X<n>-lock or socket is left, and the run's folder goes.
set -euo pipefail
src="${VEXALO_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
for tool in unshare Xvfb xauth xdpyinfo dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
# A user who is not root maps itself to root of a new user namespace to mount its private /tmp.
as_root=()
[ "$(id -u)" = 0 ] || as_root=(--user --map-root-user)

inner=$(cat <<'EOF'
set -euo pipefail
headless=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
# The script is read before /tmp goes private: a checkout may itself lie below /tmp.
script=$(cat "$headless")
# The root read-only and /tmp private: a run can write nothing beside its own folder, here or outside.
mount -o remount,bind,ro /
mount -t tmpfs tmpfs /tmp
mkdir /tmp/script
printf '%s\n' "$script" >/tmp/script/headless.sh
chmod +x /tmp/script/headless.sh
headless=/tmp/script/headless.sh
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }

# Decoys: not started by headless.sh, holding files under / and under /tmp open.
sleep 600 </dev/null >/dev/null 2>&1 &
decoy1=$!
: >/tmp/decoy.log
sleep 600 </dev/null >>/tmp/decoy.log 2>&1 &
decoy2=$!
setsid sleep 600 </dev/null >/dev/null 2>&1 &
decoy3=$!

# No folder: nothing runs, nothing is signalled.
set +e
TMPDIR=/nonexistent "$headless" touch /tmp/ran 2>/tmp/err1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "a run without its temporary folder reported success"
[ ! -e /tmp/ran ] || fail "the command ran without the script's temporary folder"
for p in $decoy1 $decoy2 $decoy3; do alive "$p" || fail "decoy $p was signalled by a run that never started"; done
grep -q "无法创建临时目录" /tmp/err1 || fail "no message for the missing folder: $(cat /tmp/err1)"

# A run whose command leaves processes behind outside its process group.
TMPDIR=/tmp "$headless" bash -c '
  setsid sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >/tmp/left1
  env -i setsid sleep 600 </dev/null 2>/dev/null &
  echo $! >/tmp/left2
  echo "$DISPLAY" >/tmp/display
  echo out' >/tmp/out1 2>/tmp/err2 || fail "the run failed: $(cat /tmp/err2)"
[ "$(cat /tmp/out1)" = out ] || fail "the command's output was not passed on"
for f in left1 left2; do
  p=$(cat "/tmp/$f")
  alive "$p" && fail "process $p left behind by the command ($f) still runs"
done
for p in $decoy1 $decoy2 $decoy3; do alive "$p" || fail "decoy $p was signalled by the clean-up"; done

n=$(sed 's/^://' /tmp/display)
[ -n "$n" ] || fail "the command saw no display"
[ ! -e "/tmp/.X$n-lock" ] || fail "the display's lock /tmp/.X$n-lock was left behind"
[ ! -e "/tmp/.X11-unix/X$n" ] || fail "the display's socket was left behind"
left=$(find /tmp -mindepth 1 -maxdepth 1 -name 'tmp.*')
[ -z "$left" ] || fail "the run's folder was left behind: $left"
echo ok
EOF
)
exec unshare "${as_root[@]}" --pid --fork --mount-proc bash -c "$inner" inner "$src/scripts/headless.sh" </dev/null
