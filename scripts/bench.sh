#!/usr/bin/env bash
# Runs every benchmark in build/bench and the figure scripts in bench/. One that fails does not stop
# the others; the run lists the failures at its end and fails then.
#   scripts/bench.sh --table   instead: the figures of bench/all_figures.mjs in one run, as one table
#                              (figure, median [min–max], floor, per-pair ratio, work counted)
#   scripts/bench.sh --table --heavy   the same with the heavy home's rows (bench/heavy_figures.mjs)
set -uo pipefail
cd "$(dirname "$0")/.."
# No benchmark asks the system's resolver: a name off this machine fails to resolve unasked.
export VEXALO_TEST_NO_LOOKUP=1
# The benchmarks are not part of the default build.
cmake --build build --target benchmarks -j "$(nproc)" || exit 1
if [ "${1:-}" = "--table" ]; then
  export PATH="$PWD/third_party/node/bin:$PATH"
  if [ "${2:-}" = "--heavy" ]; then export FIGURES_HEAVY=1; fi
  FIGURES_LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)" exec node bench/all_figures.mjs
fi
failed=()
# Google Benchmark's flags go only to its programs (those built from a source that includes it); the
# others read their own arguments and run with their defaults.
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  flags=()
  if grep -q '^#include <benchmark/benchmark.h>' "bench/$(basename "$b").cpp" 2>/dev/null; then
    flags=(--benchmark_min_time=0.2)
  fi
  "$b" "${flags[@]}" || failed+=("$b (exit $?)")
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
