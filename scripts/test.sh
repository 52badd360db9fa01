#!/usr/bin/env bash
# Every test suite: the page and end-to-end suites (scripts/test.d), then the back end (ctest). Each
# suite's output is kept in build/test-logs/; the run ends with one line per suite and a total, so a
# failure is seen at the end however long the output above it.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/test-logs
mkdir -p "$logs"
summary=()
total_passed=0
total_failed=0

# The counts a suite's closing lines give, as "passed failed"; empty when none were printed. Colour
# codes (Vitest colours its summary even into a pipe) are taken out first.
counts() {
  local name=$1 log
  log=$(mktemp)
  sed 's/\x1b\[[0-9;]*m//g' "$2" > "$log"
  case "$name" in
    ctest)
      sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log" |
        tail -n 1 | awk '{print $2 - $1, $1}' ;;
    vitest)
      # "Tests  3 failed | 659 passed (662)" or "Tests  662 passed (662)"
      grep -a -E '^ +Tests +' "$log" | tail -n 1 |
        awk '{p = 0; f = 0; for (i = 1; i < NF; i++) { if ($(i + 1) == "passed") p = $i; if ($(i + 1) == "failed") f = $i } print p, f}' ;;
    *)
      # Node's test runner: "# pass 65" (TAP) or "ℹ pass 65" (spec)
      local p f
      p=$(grep -a -E '^(#|ℹ) pass [0-9]+$' "$log" | tail -n 1 | awk '{print $3}')
      f=$(grep -a -E '^(#|ℹ) fail [0-9]+$' "$log" | tail -n 1 | awk '{print $3}')
      [ -n "$p$f" ] && echo "${p:-0} ${f:-0}" ;;
  esac
  rm -f "$log"
}

run_suite() {
  local name=$1
  shift
  local log="$logs/$name.log"
  "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local c passed failed
  c=$(counts "$name" "$log")
  if [ -n "$c" ]; then
    read -r passed failed <<<"$c"
  else
    passed=0
    failed=0
  fi
  # A suite that failed without saying what failed counts as one failure.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  if [ "$status" -eq 0 ]; then
    summary+=("$name: $passed passed, $failed failed")
  else
    summary+=("$name: $passed passed, $failed failed (exit $status; output in $log)")
  fi
}

# As root, the as-user suite runs the end-to-end suite whole as a user who is not root; the e2e suite
# then runs as root only its files that differ for root (scripts/test.d/e2e.sh).
if [ "$(id -u)" -eq 0 ]; then export VEXALO_E2E_ROOT_PART=1; fi
for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  name=$(basename "$suite" .sh)
  [ "$name" = web ] && name=vitest
  run_suite "$name" bash "$suite"
done
# Most cases spend their time waiting on child programs, sockets and real time limits rather than
# on the processor, so twice as many run at once as there are cores.
run_suite ctest ctest --test-dir build --output-on-failure -j "$(( $(nproc) * 2 ))"

echo
echo "== test suites"
printf '%s\n' "${summary[@]}"
echo "all: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
