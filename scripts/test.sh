#!/usr/bin/env bash
# Every test suite: the back end (ctest), then the page and end-to-end suites once they exist.
# ctest's summary is the last thing printed.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  bash "$suite" || status=1
done
# Most cases spend their time waiting on child programs, sockets and real time limits rather than
# on the processor, so twice as many run at once as there are cores.
ctest --test-dir build --output-on-failure -j "$(( $(nproc) * 2 ))" || status=1
exit $status
