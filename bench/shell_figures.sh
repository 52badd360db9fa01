#!/usr/bin/env bash
# Figures of the desktop shell under Xvfb: start-up from exec to the page's first message, the round
# trip of a trivial command, the events per second the page receives, and resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
harness="$PWD/build/bin/vexalo-shell-harness"
if [ ! -x "$harness" ]; then echo "build first: $harness is missing" >&2; exit 1; fi
if [ ! -d tests/e2e/node_modules/selenium-webdriver ]; then (cd tests/e2e && npm ci --no-audit --no-fund); fi

cat > /tmp/vexalo-figures-$$.sh <<INNER
set -euo pipefail
home=\$(mktemp -d)
# Start-up: the harness prints the time from just before exec to the page's first message and exits.
times=()
for i in \$(seq 1 11); do
  t=\$(HOME="\$home" python3 -c 'import os,sys,time; os.environ["VEXALO_BENCH_T0_NS"]=str(time.time_ns()); os.execv(sys.argv[1], sys.argv[1:])' "$harness" | sed -n 's/^first-message-ms //p')
  [ \$i -gt 1 ] && times+=("\$t")   # the first run warms the disk cache
done
printf '%s\n' "\${times[@]}" | sort -n | awk '{a[NR]=\$1} END {printf "start-up, exec to the page'"'"'s first message: median %.1f ms (min %.1f, max %.1f, %d runs)\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
node bench/shell_figures.mjs
rm -rf "\$home"
INNER
scripts/headless.sh bash /tmp/vexalo-figures-$$.sh
rm -f /tmp/vexalo-figures-$$.sh
