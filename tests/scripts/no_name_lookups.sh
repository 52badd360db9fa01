#!/bin/bash
# With VEXALO_TEST_NO_LOOKUP (set for every scripted check) a request to a name off this machine fails
# as an unknown name does, and the process sends nothing to a name server: no packet to port 53 is
# even tried. Watched with strace from the start of the process, its threads included.
set -u
BIN="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT
[ -n "${VEXALO_TEST_NO_LOOKUP:-}" ] || { echo "FAIL VEXALO_TEST_NO_LOOKUP is not set for the scripted checks"; exit 1; }
command -v strace >/dev/null || { echo "FAIL strace is missing (scripts/install-deps.sh installs it)"; exit 1; }
fail=0
trace="$HOME/trace"
for base in https://open.nosuch.invalid "https://open.nosuch.invalid." https://intranet; do
  got=$(strace -f -qq -e trace=connect,sendto,sendmsg,sendmmsg -o "$trace" "$BIN" onboard_feishu_websocket_cmd \
    "{\"req\":{\"app_id\":\"cli_x\",\"app_secret\":\"s\",\"open_base_url\":\"$base\"}}")
  host=${base#https://}
  host=${host%.}
  case "$got" in
    *"Could not resolve host: $host"*) ;;
    *) echo "FAIL $base: $got"; fail=1 ;;
  esac
  if grep -E 'htons\(53\)|/run/systemd/resolve|nscd' "$trace"; then
    echo "FAIL $base: a name server was asked"
    fail=1
  fi
done
exit $fail
