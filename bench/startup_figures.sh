#!/usr/bin/env bash
# Start-up against its floor, under Xvfb, in one run: the program (the harness build: same start-up,
# shell and page) from exec to the page's first message, and a bare GTK3 + WebKitGTK window of the
# same size (vexalo-bare-window) from exec to its one page loaded. The two are started in turns so
# both see the same machine; the ratio is taken of the medians and, per pair, of neighbouring runs.
# A third row times the page build served from disk by the bare window (its load event), which
# tells the page's own cost from the program's.
# Then a table of the start-up marks both print (shell/marks.hpp): the median time since exec at
# which each step was reached, so the program's extra time can be told step by step.
#   STARTUP_RUNS   pairs measured after one warm-up pair (default 11)
# Pin the whole run to cores of its own to compare like with like: taskset -c 6,7 bash bench/...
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
# Prints what one start prints, each line after a tag and the run's number; exec is timed from just
# before it happens.
timed() {
  local tag=\$1 i=\$2
  shift 2
  HOME="\$home" python3 -c 'import os,sys,time; os.environ["VEXALO_BENCH_T0_NS"]=str(time.time_ns()); os.execv(sys.argv[1], sys.argv[1:])' "\$@" | sed "s/^/\$tag \$i /" || true
}
# The first pair (run 0) warms the disk cache and creates the stores; it is left out below.
for i in \$(seq 0 $runs); do
  timed B \$i "$bare"
  timed P \$i "$harness"
  if [ -f "$dist/index.html" ]; then timed D \$i "$bare" "$dist"; fi
done
INNER

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
lines=$(xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$inner" 2> >(grep -v '^dbus-daemon\[' >&2))
if [ -z "$lines" ]; then echo "no start-up was timed" >&2; exit 1; fi
echo "load average: $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "cores allowed: $(taskset -pc $$ | sed 's/.*: //')"
printf '%s\n' "$lines" | awk '
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
  function med(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  # Only tagged lines count (the session bus and its helpers may print on stdout too); run 0 warms up.
  $1 !~ /^[BPD]$/ || $2 !~ /^[0-9]+$/ || $2 == 0 { next }
  $3 == "page-loaded-ms" && $1 == "B" { bare[$2] = $4 + 0; next }
  $3 == "page-loaded-ms" && $1 == "D" { dist[$2] = $4 + 0; next }
  $3 == "first-message-ms" && $1 == "P" { prog[$2] = $4 + 0; next }
  $3 == "page-ready-ms" && $1 == "P" { ready[$2] = $4 + 0; next }
  $3 == "mark" {
    name = $4; t = $5 + 0
    # Marks about one asset: the first request, the last answer, and the page document on its own.
    if (name == "asset-requested" || name == "asset-answered") {
      if (name == "asset-requested" && !(($1, $2, "first-asset-requested") in at)) at[$1, $2, "first-asset-requested"] = t
      if (name == "asset-answered") { at[$1, $2, "last-asset-answered"] = t; assets[$1 SUBSEP $2]++ }
      if ($6 == "/" || $6 == "/index.html") name = name "(page)"; else next
    }
    if (!(($1, $2, name) in at)) { at[$1, $2, name] = t; if (!(name in seen)) { seen[name] = ++names; order[names] = name } }
    next
  }
  END {
    n = 0; lost = 0
    for (i in bare) if (i in prog) { n++; b[n] = bare[i]; p[n] = prog[i]; r[n] = prog[i] / bare[i] } else lost++
    for (i in prog) if (!(i in bare)) lost++
    if (n == 0) { print "no pair of starts printed both figures"; exit 1 }
    m = 0; for (i in dist) d[++m] = dist[i]
    q = 0; for (i in ready) e[++q] = ready[i]
    if (lost) printf "pairs left out (a start printed no figure): %d\n", lost
    sort(b, n); sort(p, n); sort(r, n); if (m) sort(d, m); if (q) sort(e, q)
    printf "bare window, exec to its page loaded: median %.1f ms [%.1f-%.1f], %d runs\n", med(b, n), b[1], b[n], n
    printf "program, exec to the page'"'"'s first message: median %.1f ms [%.1f-%.1f], %d runs\n", med(p, n), p[1], p[n], n
    if (q) printf "program, exec to the page'"'"'s ready message (its first views are up): median %.1f ms [%.1f-%.1f], %d runs; %.2f of the bare window\n", med(e, q), e[1], e[q], q, med(e, q) / med(b, n)
    if (m) printf "bare window, exec to the page build loaded from disk: median %.1f ms [%.1f-%.1f], %d runs\n", med(d, m), d[1], d[m], m
    printf "ratio program / bare window: %.2f of the medians (goal <= 1.1); per pair median %.2f [%.2f-%.2f]; %.1f ms over\n", med(p, n) / med(b, n), med(r, n), r[1], r[n], med(p, n) - med(b, n)

    # The per-step table: median ms since exec at which each mark was reached, in the order the
    # program reaches them (marks of the bare window alone after them).
    order[++names] = "first-asset-requested"; order[++names] = "last-asset-answered"
    for (k = 1; k <= names; k++) {
      name = order[k]; cb = 0; cp = 0; split("", xb); split("", xp)
      for (i in bare) if (("B", i, name) in at) xb[++cb] = at["B", i, name]
      for (i in prog) if (("P", i, name) in at) xp[++cp] = at["P", i, name]
      if (cb) sort(xb, cb); if (cp) sort(xp, cp)
      mb[k] = cb ? sprintf("%.1f", med(xb, cb)) : "-"; mp[k] = cp ? sprintf("%.1f", med(xp, cp)) : "-"
      row[k] = k; sortkey[k] = cp ? med(xp, cp) : 1e9 + (cb ? med(xb, cb) : 0)
    }
    for (i = 2; i <= names; i++) { t = row[i]; for (j = i - 1; j >= 1 && sortkey[row[j]] > sortkey[t]; j--) row[j + 1] = row[j]; row[j + 1] = t }
    printf "\nstep reached (median ms since exec)   bare   program\n"
    for (i = 1; i <= names; i++) { k = row[i]; printf "%-36s %7s %9s\n", order[k], mb[k], mp[k] }
    printf "%-36s %7.1f %9.1f\n", "page loaded / first message", med(b, n), med(p, n)
    na = 0; for (key in assets) { na++; ca[na] = assets[key] }
    if (na) { sort(ca, na); printf "assets served per program start: median %d\n", med(ca, na) }
  }'
