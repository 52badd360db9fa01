#!/usr/bin/env bash
# The command confinement cases and the end-to-end suite once more as a user who is not root, when the
# suites run as root: without root, bubblewrap and slirp4netns take other ways (user namespaces), and
# that is how the program is used. A throwaway system user is made for the run and removed after it,
# with a home of its own. Run as any other user, the other suites are already this run and nothing is done here.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the other suites already run as user $(id -un)"
  printf '# pass 0\n# fail 0\n'
  exit 0
fi
for tool in useradd userdel runuser; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: cannot run the suites as another user" >&2; exit 1; }
done

user="vexalo-test-$$"
useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" || exit 1
home=""
tun_mode=""
cleanup() {
  [ -n "$tun_mode" ] && chmod "$tun_mode" /dev/net/tun
  [ -n "$home" ] && rm -rf "$home"
  userdel "$user" 2>/dev/null || echo "could not remove the user $user" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM
home=$(mktemp -d) || exit 1
chown "$user:" "$home"
chmod 0700 "$home"

as_user() {
  runuser -u "$user" -- env -i PATH="$node/bin:/usr/local/bin:/usr/bin:/bin" \
    HOME="$home" TMPDIR="$home" LANG="${LANG:-C.UTF-8}" "$@"
}

# The end-to-end suite runs from a copy the user owns (its tests write their screenshots beside
# them); the programs and the pinned Node.js are used in place when the user can read them (a checkout
# in /root cannot be), else copied too.
tree="$home/tree"
mkdir -p "$tree/build" "$tree/tests" "$tree/scripts/test.d" "$tree/third_party" &&
  cp -a "$root/tests/e2e" "$tree/tests/" &&
  cp -a "$root/scripts/headless.sh" "$tree/scripts/" &&
  cp -a "$root/scripts/test.d/e2e.sh" "$tree/scripts/test.d/" || exit 1
rm -rf "$tree/tests/e2e/out"
bin=$root/build
node=$root/third_party/node
readable=1
for f in bin/vexalo bin/vexalo-ipc share tests/test_engine tests/test_tools; do
  as_user test -r "$bin/$f" || { readable=0; break; }
done
as_user test -x "$node/bin/node" || readable=0
if [ "$readable" = 0 ]; then
  echo "the build is not readable by $user: it is copied to $tree"
  mkdir -p "$tree/build/tests" &&
    cp -a "$root/build/bin" "$root/build/share" "$tree/build/" &&
    cp -a "$root/build/tests/test_engine" "$root/build/tests/test_tools" "$tree/build/tests/" &&
    cp -a "$root/third_party/node" "$tree/third_party/" || exit 1
  bin=$tree/build
  node=$tree/third_party/node
fi
chown -R "$user:" "$tree"

# Commands get a network of their own only where the user may open the tunnel device. Debian's own
# device rules make it 0666; some containers make it 0600, and there it is opened for the run only and
# given its mode back afterwards, so the run sees what a user of a Debian desktop sees.
if [ -c /dev/net/tun ] && ! as_user test -r /dev/net/tun -a -w /dev/net/tun; then
  tun_mode=$(stat -c %a /dev/net/tun)
  echo "/dev/net/tun is $tun_mode here; 0666 (as on Debian) for this run"
  chmod 0666 /dev/net/tun || tun_mode=""
fi
if ! as_user test -r /dev/net/tun -a -w /dev/net/tun; then
  echo "$user cannot open /dev/net/tun ($(stat -c %A /dev/net/tun 2>/dev/null)): a user's commands get no network here" >&2
fi

passed=0
failed=0
status=0
# The gtest cases: "[  PASSED  ] N tests." and "[  FAILED  ] M tests, listed below:".
gtests() {
  local out
  out=$(mktemp)
  as_user "$bin/tests/$1" --gtest_filter="$2" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local p f
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$out" | tail -n 1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$out" | tail -n 1)
  rm -f "$out"
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  [ "$rc" -eq 0 ] || { status=1; [ -n "$f" ] || failed=$((failed + 1)); }
}
echo "== confinement cases as $user"
gtests test_engine 'CommandConfinement.*:HostileModel.*'
gtests test_tools 'Confinement.*'

echo "== end-to-end suite as $user"
out=$(mktemp)
as_user VEXALO_BIN_DIR="$bin/bin" bash "$tree/scripts/test.d/e2e.sh" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
p=$(grep -a -E '^(#|ℹ) pass [0-9]+$' "$out" | tail -n 1 | awk '{print $3}')
f=$(grep -a -E '^(#|ℹ) fail [0-9]+$' "$out" | tail -n 1 | awk '{print $3}')
rm -f "$out"
passed=$((passed + ${p:-0}))
failed=$((failed + ${f:-0}))
[ "$rc" -eq 0 ] || { status=1; [ -n "$f" ] && [ "$f" -gt 0 ] || failed=$((failed + 1)); }

printf '# pass %s\n# fail %s\n' "$passed" "$failed"
exit "$status"
