#!/usr/bin/env bash
# Start-up against its floor, under Xvfb, in one run, at the moment the user sees it: from exec to
# the screen showing the window's drawn content, for the program (the harness build: same start-up,
# shell and page) and for a bare GTK3 + WebKitGTK window of the same size (vexalo-bare-window) with
# one small page. Both are timed by the same outside watcher (vexalo-screen-watch), which follows
# the X server's damage reports and takes the first copy of the window's area from which on it
# matches the settled screen; neither program is asked when it is done. The two are started in
# turns so both see the same machine; the ratio is the median of the per-pair ratios of the runs of
# one turn (with the pairs' range; the ratio of the medians follows it).
# The floor that draws what the program draws: the bare window showing the program's settled first
# view as a static page (row S: the same markup and stylesheets, no scripts), saved from the running
# program by bench/lib/first_view_snapshot.mjs after the warm-up pair, with the home the timed runs
# use; S and the program take turns at going first. The goal is read against it.
# Row K is the program once more, typed into from the moment its window is mapped (the watcher's
# VEXALO_WATCH_KEYS and the harness's keystroke probe): the time from exec until its composer took
# the first keystroke, read against the static view's settle time. There is no window manager under
# Xvfb: the watcher gives the mapped window the input focus, as a window manager does with a new
# window; the page puts it into the composer. STARTUP_KEYS=0 leaves the row out.
# A further row times the page build served from disk by the bare window (no back end, no bridge),
# which tells the page's own cost from the program's. The rows after it read the static view, the
# program and a compared build from the moment each window's page document arrived (its
# load-committed mark) to the same drawn content: the part the page takes, without the start of the
# window and of WebKit's processes, which varies most from run to run on a busy machine. The programs' own messages (the page's first
# command, its ready message, the bare window's load event) come before anything is on the screen;
# they are listed below the main figure, with a table of the start-up marks both print
# (shell/marks.hpp): the median time since exec at which each step was reached.
#   STARTUP_RUNS      pairs measured after one warm-up pair (default 11)
#   STARTUP_PROGRAM   the program build to time (default build/bin/vexalo-shell-harness)
#   STARTUP_COMPARE   a second program build to time in the same turns (row C), e.g. a build with
#                     one change left out; its screen figure is compared with the program's, and the
#                     row of the page build from disk is left out
#   STARTUP_RAW       a file to keep every tagged line of the runs in (marks, commands, figures), for
#                     reading one phase of the starts, e.g. page request to screen, per run
# Pin the whole run to cores of its own to compare like with like: taskset -c 6,7 bash bench/...
set -euo pipefail
cd "$(dirname "$0")/.."
harness="${STARTUP_PROGRAM:-$PWD/build/bin/vexalo-shell-harness}"
bare="$PWD/build/bin/vexalo-bare-window"
watch="$PWD/build/bin/vexalo-screen-watch"
dist="$PWD/web/dist"
compare="${STARTUP_COMPARE:-}"
keys="${STARTUP_KEYS:-1}"
[ "$keys" = 0 ] && keys=""
export PATH="$PWD/third_party/node/bin:$PATH"
if [ ! -d tests/e2e/node_modules/selenium-webdriver ]; then (cd tests/e2e && npm ci --no-audit --no-fund); fi
for b in "$harness" "$bare" "$watch" ${compare:+"$compare"}; do
  if [ ! -x "$b" ]; then echo "build first: $b is missing" >&2; exit 1; fi
done
runs="${STARTUP_RUNS:-11}"

inner=$(mktemp /tmp/vexalo-startup-XXXXXX.sh)
static=$(mktemp -d /tmp/vexalo-static-view-XXXXXX)
trap 'rm -rf "$inner" "$static"' EXIT
cat > "$inner" <<INNER
set -euo pipefail
home=\$(mktemp -d)
trap 'rm -rf "\$home"' EXIT
# Prints what one start prints and what the watcher saw, each line after a tag and the run's number.
timed() {
  local tag=\$1 i=\$2
  shift 2
  HOME="\$home" "$watch" "\$@" | sed "s/^/\$tag \$i /" || true
}
# The first pair (run 0) warms the disk cache and creates the stores; it is left out below.
for i in \$(seq 0 $runs); do
  timed B \$i "$bare"
  # The static first view and the program (and a compared build) take turns at going first, so
  # that neither always follows the same start.
  if [ \$i -gt 0 ] && [ \$((i % 2)) -eq 1 ]; then timed S \$i "$bare" "$static"; fi
  if [ -n "$compare" ] && [ \$((i % 2)) -eq 1 ]; then timed C \$i "$compare"; fi
  timed P \$i "$harness"
  if [ -n "$compare" ] && [ \$((i % 2)) -eq 0 ]; then timed C \$i "$compare"; fi
  if [ \$i -gt 0 ] && [ \$((i % 2)) -eq 0 ]; then timed S \$i "$bare" "$static"; fi
  if [ -n "$keys" ] && [ \$i -gt 0 ]; then VEXALO_WATCH_KEYS=1 VEXALO_BENCH_KEY_PROBE=1 timed K \$i "$harness"; fi
  if [ -z "$compare" ] && [ -f "$dist/index.html" ]; then timed D \$i "$bare" "$dist"; fi
  # After the warm-up pair the stores exist: the first view the timed runs show is saved now.
  if [ \$i -eq 0 ]; then HOME="\$home" node "$PWD/bench/lib/first_view_snapshot.mjs" "\$home" "$static" "$dist" "$harness" >&2; fi
done
INNER

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
lines=$(scripts/headless.sh bash "$inner")
if [ -n "${STARTUP_RAW:-}" ]; then printf '%s\n' "$lines" > "$STARTUP_RAW"; fi
if [ -z "$lines" ]; then echo "no start-up was timed" >&2; exit 1; fi
echo "load average: $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "cores allowed: $(taskset -pc $$ | sed 's/.*: //')"
printf '%s\n' "$lines" | awk -v compare="$compare" -v keys="$keys" '
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
  function med(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  # The figure of tag `tag` under `name` for every run: into `out`, sorted; returns the count.
  function column(tag, name, out,   i, n) { split("", out); n = 0; for (i = 1; i <= maxrun; i++) if ((tag, i, name) in fig) out[++n] = fig[tag, i, name]; sort(out, n); return n }
  function show(label, tag, name,   n, x) { n = column(tag, name, x); if (n) printf "%-58s median %7.1f ms [%.1f-%.1f], %d runs\n", label, med(x, n), x[1], x[n], n; return n ? med(x, n) : 0 }
  # Ratio of tag a under `name` to tag b under `nameb` (default the same): of the medians, and per
  # pair of the same run.
  function ratio(a, b, name, goal, nameb,   i, n, r, xa, xb, na, nb, below) {
    if (nameb == "") nameb = name
    n = 0; split("", r)
    for (i = 1; i <= maxrun; i++) if ((a, i, name) in fig && (b, i, nameb) in fig) r[++n] = fig[a, i, name] / fig[b, i, nameb]
    if (!n) return
    sort(r, n); na = column(a, name, xa); nb = column(b, nameb, xb)
    for (i = 1; i <= n; i++) below += r[i] < 1
    printf "  ratio per pair median %.2f [%.2f-%.2f]%s, %d pairs, %d of them below 1; %.2f of the medians; %.1f ms over\n", med(r, n), r[1], r[n], goal, n, below, med(xa, na) / med(xb, nb), med(xa, na) - med(xb, nb)
    # The same pairs for bench/all_figures.mjs, which reads the ratios one by one.
    line = ""; for (i = 1; i <= n; i++) line = line sprintf(" %.4f", r[i])
    printf "  pair-ratios %s/%s %s%s\n", a, b, name, line
  }
  # Only tagged lines count (the session bus and its helpers may print on stdout too); run 0 warms up.
  $1 ~ /^[BP]$/ && $3 == "cpu-rendering" { rendering[$1] = $4 }
  $1 == "P" && $3 == "mark" && $4 == "rendering-chosen" { rendering["P"] = $6 }
  $1 !~ /^[BPCDSK]$/ || $2 !~ /^[0-9]+$/ || $2 == 0 { next }
  { if ($2 + 0 > maxrun) maxrun = $2 + 0 }
  $3 ~ /^(screen-shown-ms|screen-first-change-ms|page-loaded-ms|first-message-ms|page-ready-ms|keystroke-ms)$/ { fig[$1, $2 + 0, $3] = $4 + 0; next }
  # Every window marks the moment its page document arrived; the drawn content is read from there too.
  $3 == "mark" && $4 == "load-committed" && !(($1, $2 + 0) in committed) { committed[$1, $2 + 0] = $5 + 0 }
  $3 == "mark" && ($1 == "B" || $1 == "P") {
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
    if (!column("B", "screen-shown-ms", xb) || !column("P", "screen-shown-ms", xp)) { print "no pair of starts was seen on the screen"; exit 1 }
    printf "exec to the window'"'"'s drawn content on the screen (the same screen watcher for all):\n"
    printf "  CPU painting (WEBKIT_SKIA_ENABLE_CPU_RENDERING): program %s, bare window %s\n", rendering["P"] == "" ? "?" : rendering["P"], rendering["B"] == "" ? "?" : rendering["B"]
    show("  bare window, its small page", "B", "screen-shown-ms")
    show("  bare window, the program'"'"'s first view as a static page", "S", "screen-shown-ms")
    show("  program, its first views", "P", "screen-shown-ms")
    ratio("P", "S", "screen-shown-ms", " to the static first view (goal <= 1.15)")
    ratio("P", "B", "screen-shown-ms", " to the small page")
    ratio("S", "B", "screen-shown-ms", " of the static first view to the small page")
    nk = show("  program, exec to its composer taking the first keystroke", "K", "keystroke-ms")
    ns = column("S", "screen-shown-ms", xs)
    if (keys != "" && !nk) print "  program: the composer took no typed key in any start (row K)"
    if (nk && ns) ratio("K", "S", "keystroke-ms", " to the static first view'"'"'s settle time (goal <= 1.3)", "screen-shown-ms")
    if (compare != "") {
      show("  compared build (" compare ")", "C", "screen-shown-ms")
      ratio("C", "P", "screen-shown-ms", " of the compared build to the program")
    }
    show("  bare window, the page build served from disk", "D", "screen-shown-ms")
    # The same, from the moment the page document arrived: the part the page itself takes, without the
    # start of the window and of the WebKit processes before it, which varies most on a busy machine.
    for (key in committed) { split(key, part, SUBSEP); if ((part[1], part[2], "screen-shown-ms") in fig) fig[part[1], part[2], "from-document-ms"] = fig[part[1], part[2], "screen-shown-ms"] - committed[key] }
    printf "page document arrived to the drawn content on the screen:\n"
    show("  bare window, the program'"'"'s first view as a static page", "S", "from-document-ms")
    show("  program, its first views", "P", "from-document-ms")
    ratio("P", "S", "from-document-ms", " to the static first view")
    if (compare != "") {
      show("  compared build", "C", "from-document-ms")
      ratio("C", "P", "from-document-ms", " of the compared build to the program")
    }
    printf "\nthe programs'"'"' own messages, before anything is on the screen:\n"
    show("  bare window, its page loaded", "B", "page-loaded-ms")
    show("  program, the page'"'"'s first command", "P", "first-message-ms")
    show("  program, the page'"'"'s ready message", "P", "page-ready-ms")
    show("  bare window, the static first view loaded", "S", "page-loaded-ms")
    show("  bare window, the page build loaded from disk", "D", "page-loaded-ms")
    printf "first change on the screen (the window'"'"'s first paint of anything):\n"
    show("  bare window", "B", "screen-first-change-ms")
    show("  program", "P", "screen-first-change-ms")

    # The per-step table: median ms since exec at which each mark was reached, in the order the
    # program reaches them (marks of the bare window alone after them).
    order[++names] = "first-asset-requested"; order[++names] = "last-asset-answered"
    for (k = 1; k <= names; k++) {
      name = order[k]; cb = 0; cp = 0; split("", yb); split("", yp)
      for (i = 1; i <= maxrun; i++) { if (("B", i, name) in at) yb[++cb] = at["B", i, name]; if (("P", i, name) in at) yp[++cp] = at["P", i, name] }
      if (cb) sort(yb, cb); if (cp) sort(yp, cp)
      mb[k] = cb ? sprintf("%.1f", med(yb, cb)) : "-"; mp[k] = cp ? sprintf("%.1f", med(yp, cp)) : "-"
      row[k] = k; sortkey[k] = cp ? med(yp, cp) : 1e9 + (cb ? med(yb, cb) : 0)
    }
    for (i = 2; i <= names; i++) { t = row[i]; for (j = i - 1; j >= 1 && sortkey[row[j]] > sortkey[t]; j--) row[j + 1] = row[j]; row[j + 1] = t }
    printf "\nstep reached (median ms since exec)   bare   program\n"
    for (i = 1; i <= names; i++) { k = row[i]; printf "%-36s %7s %9s\n", order[k], mb[k], mp[k] }
    nb = column("B", "screen-shown-ms", xb); np = column("P", "screen-shown-ms", xp)
    printf "%-36s %7.1f %9.1f\n", "drawn content on the screen", med(xb, nb), med(xp, np)
    na = 0; for (key in assets) { na++; ca[na] = assets[key] }
    if (na) { sort(ca, na); printf "assets served per program start: median %d\n", med(ca, na) }
  }'
