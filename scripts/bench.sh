#!/usr/bin/env bash
# Runs every benchmark in build/bench and the figure scripts in bench/. One that fails does not stop
# the others; the run lists the failures at its end and fails then.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=()
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2 || failed+=("$b (exit $?)")
done
for s in bench/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  bash "$s" || failed+=("$s (exit $?)")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed benchmarks"
  printf '%s\n' "${failed[@]}"
  exit 1
fi
echo "== every benchmark ran"
