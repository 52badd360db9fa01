#!/usr/bin/env bash
# The first command of a fresh process with a big statistics database against an empty home: each
# run is a new `vexalo-ipc get_global_config`, timed from exec to its exit, so everything the
# process does before its first answer (the opening of the statistics file included) counts. The
# big home holds FIRST_EVENTS usage events in the program's own schema: the program creates the
# file, sqlite3 fills it. Runs alternate between the homes; the figure is the median of the
# per-pair ratios with their range. A run whose answer is not {"ok":true,...} fails the benchmark.
# A third row times the big home after an unclean end (a mark left by a killed process), when the
# opening reads the whole file once.
#   FIRST_EVENTS   usage events in the big home (default 400000)
#   FIRST_PAIRS    pairs measured after one warm-up pair (default 7)
#   FIRST_KEEP     a folder to keep the homes in between runs of the benchmark (built when missing)
#   FIRST_IPC      the vexalo-ipc to time (default build/bin/vexalo-ipc)
set -euo pipefail
cd "$(dirname "$0")/.."
ipc="${FIRST_IPC:-$PWD/build/bin/vexalo-ipc}"
events="${FIRST_EVENTS:-400000}"
pairs="${FIRST_PAIRS:-7}"
command -v sqlite3 >/dev/null || { echo "first_command: sqlite3 is needed" >&2; exit 1; }
if [ -n "${FIRST_KEEP:-}" ]; then root="$FIRST_KEEP"; mkdir -p "$root"; else
  root="$(mktemp -d)"; trap 'rm -rf "$root"' EXIT
fi
big="$root/big-$events" empty="$root/empty"
mkdir -p "$empty"

# One fresh command in a home; prints its milliseconds, fails when it did not answer ok.
run_ms() {
  local home="$1" out t0 t1
  t0=$(date +%s%N)
  out="$(HOME="$home" "$ipc" get_global_config 2>/dev/null)" || { echo "first_command: exit $? in $home" >&2; return 1; }
  t1=$(date +%s%N)
  case "$out" in '{"ok":true'*) ;; *) echo "first_command: no answer in $home: ${out:0:200}" >&2; return 1 ;; esac
  echo $(( (t1 - t0) / 1000 ))
}

db="$big/.vexalo/work/stat/usage.sqlite3"
if [ ! -s "$db" ]; then
  mkdir -p "$big"
  run_ms "$big" >/dev/null
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $events)
INSERT INTO usage_events (event_id, created_at, source, status, session_id, request_id, mode,
  provider_name, protocol, model_id, base_url, prompt_tokens, completion_tokens, total_tokens,
  currency, prompt_cost, completion_cost, total_cost, user_chars, assistant_chars, attachments_count,
  metadata_json)
SELECT printf('ev-%08d', i), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d minutes', i)), 'chat', 'success',
  printf('session-%05d', i % 10000), printf('req-%08d', i), 'agent', 'provider-' || (i % 7), 'openai',
  'model-' || (i % 23), 'http://127.0.0.1:9/v1', 1000 + i % 5000, 200 + i % 900, 1200 + i % 5900, 'USD',
  0.001, 0.002, 0.003, 100 + i % 400, 300 + i % 2000, 0, '{"note":"' || hex(randomblob(40)) || '"}'
FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
fi
size_mb=$(( $(stat -c %s "$db") / 1048576 ))

median() { sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.2f", m}'; }

run_ms "$big" >/dev/null; run_ms "$empty" >/dev/null  # warm-up pair
big_ms=() empty_ms=() ratios=()
for ((p = 0; p < pairs; p++)); do
  if ((p % 2)); then e=$(run_ms "$empty"); b=$(run_ms "$big"); else b=$(run_ms "$big"); e=$(run_ms "$empty"); fi
  big_ms+=("$b") empty_ms+=("$e")
  ratios+=("$(awk -v b="$b" -v e="$e" 'BEGIN {printf "%.3f", b / e}')")
done

# After an unclean end: a process holding the file open is killed, the next one checks it whole.
unclean_ms=() unclean_ratios=()
for ((p = 0; p < 3; p++)); do
  rm -f "$root/in"; mkfifo "$root/in"
  HOME="$big" "$ipc" --stdio < "$root/in" >/dev/null 2>&1 &
  holder=$!
  exec 9> "$root/in"
  for _ in $(seq 100); do [ -n "$(ls -A "$db.open" 2>/dev/null)" ] && break; sleep 0.05; done
  kill -9 "$holder"; wait "$holder" 2>/dev/null || true
  exec 9>&-
  u=$(run_ms "$big"); e=$(run_ms "$empty")
  unclean_ms+=("$u")
  unclean_ratios+=("$(awk -v b="$u" -v e="$e" 'BEGIN {printf "%.3f", b / e}')")
done

ms() { awk '{printf "%.1f", $1 / 1000}'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s–%s", lo, hi}'; }
echo "first command (fresh vexalo-ipc get_global_config), $events usage events (${size_mb} MB) vs empty home, $pairs pairs"
echo "  big home    median $(printf '%s\n' "${big_ms[@]}" | median | ms) ms"
echo "  empty home  median $(printf '%s\n' "${empty_ms[@]}" | median | ms) ms"
echo "  per-pair ratio median $(printf '%s\n' "${ratios[@]}" | median) [$(range "${ratios[@]}")]"
echo "  after an unclean end: median $(printf '%s\n' "${unclean_ms[@]}" | median | ms) ms, per-pair ratio median $(printf '%s\n' "${unclean_ratios[@]}" | median) [$(range "${unclean_ratios[@]}")]"
echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
