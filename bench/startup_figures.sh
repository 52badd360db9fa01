#!/usr/bin/env bash
# Start-up against its floor, under Xvfb, in one run: the program (the harness build: same start-up,
# shell and page) from exec to the page's first message, and a bare GTK3 + WebKitGTK window of the
# same size (vexalo-bare-window) from exec to its one page loaded. The two are started in turns so
# both see the same machine; the ratio is taken of the medians and, per pair, of neighbouring runs.
# A third row times the page build served from disk by the bare window (its load event), which
# tells the page's own cost from the program's.
#   STARTUP_RUNS   pairs measured after one warm-up pair (default 11)
set -euo pipefail
cd "$(dirname "$0")/.."
harness="$PWD/build/bin/vexalo-shell-harness"
bare="$PWD/build/bin/vexalo-bare-window"
dist="$PWD/web/dist"
for b in "$harness" "$bare"; do
  if [ ! -x "$b" ]; then echo "build first: $b is missing" >&2; exit 1; fi
done
runs="${STARTUP_RUNS:-11}"

inner=$(mktemp /tmp/vexalo-startup-XXXXXX.sh)
trap 'rm -f "$inner"' EXIT
cat > "$inner" <<INNER
set -euo pipefail
home=\$(mktemp -d)
trap 'rm -rf "\$home"' EXIT
# Prints the figure line of one start: exec is timed from just before it happens.
timed() {
  HOME="\$home" python3 -c 'import os,sys,time; os.environ["VEXALO_BENCH_T0_NS"]=str(time.time_ns()); os.execv(sys.argv[1], sys.argv[1:])' "\$@"
}
for i in \$(seq 0 $runs); do
  b=\$(timed "$bare" | sed -n 's/^page-loaded-ms //p' || true)
  p=\$(timed "$harness" | sed -n 's/^first-message-ms //p' || true)
  d=""
  if [ -f "$dist/index.html" ]; then d=\$(timed "$bare" "$dist" | sed -n 's/^page-loaded-ms //p' || true); fi
  # The first pair warms the disk cache and creates the stores; "-" marks a start without a figure.
  if [ "\$i" -gt 0 ]; then echo "\${b:--} \${p:--} \${d:--}"; fi
done
INNER

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
lines=$(xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$inner" 2> >(grep -v '^dbus-daemon\[' >&2))
if [ -z "$lines" ]; then echo "no start-up was timed" >&2; exit 1; fi
echo "load average: $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
printf '%s\n' "$lines" | awk '
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
  function med(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  # Only the figure lines count (the session bus and its helpers may print on stdout too); a start
  # that printed no figure (it failed or never loaded its page) leaves its pair out.
  NF != 3 || $0 !~ /^[0-9.-]+ [0-9.-]+ [0-9.-]+$/ { next }
  $1 !~ /^[0-9.]+$/ || $2 !~ /^[0-9.]+$/ { lost++; next }
  { n++; b[n] = $1 + 0; p[n] = $2 + 0; r[n] = $2 / $1; if ($3 ~ /^[0-9.]+$/) { m++; d[m] = $3 + 0 } }
  END {
    if (lost) printf "pairs left out (a start printed no figure): %d\n", lost
    sort(b, n); sort(p, n); sort(r, n); if (m) sort(d, m)
    printf "bare window, exec to its page loaded: median %.1f ms [%.1f-%.1f], %d runs\n", med(b, n), b[1], b[n], n
    printf "program, exec to the page'"'"'s first message: median %.1f ms [%.1f-%.1f], %d runs\n", med(p, n), p[1], p[n], n
    if (m) printf "bare window, exec to the page build loaded from disk: median %.1f ms [%.1f-%.1f], %d runs\n", med(d, m), d[1], d[m], m
    printf "ratio program / bare window: %.2f of the medians (goal <= 1.1); per pair median %.2f [%.2f-%.2f]; %.1f ms over\n", med(p, n) / med(b, n), med(r, n), r[1], r[n], med(p, n) - med(b, n)
  }'
