#!/usr/bin/env bash
# Runs every benchmark in build/bench and the figure scripts in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  bash "$s"
done
