#!/usr/bin/env bash
# The statistics database and the diagnostic clean-up as an outside tool sees them: start-up through
# vexalo-ipc, then the file through the sqlite3 command-line tool.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
DB="$HOME/.vexalo/work/stat/usage.sqlite3"

# A trace older than 14 days, in a folder of its own, is waiting for the first start.
mkdir -p "$HOME/.vexalo/work/traces/old-session"
echo '{}' > "$HOME/.vexalo/work/traces/old-session/r.jsonl"
touch -d '15 days ago' "$HOME/.vexalo/work/traces/old-session/r.jsonl"

out=$("$IPC" get_database_stats_cmd '{}')
echo "$out" | grep -q '"schema_version":6' || fail "stats: $out"
[ -f "$DB" ] || fail "database not created"
[ "$(sqlite3 "$DB" 'select version from schema_version')" = 6 ] || fail "version"
[ "$(sqlite3 "$DB" 'PRAGMA journal_mode')" = wal ] || fail "journal mode"
[ "$(sqlite3 "$DB" "select count(*) from sqlite_master where type='table' and name not like 'sqlite_%'")" = 9 ] ||
  fail "table count"
[ ! -e "$HOME/.vexalo/work/traces/old-session" ] || fail "old trace folder survived start-up"

# 1,200 application events written by another tool: the listing is capped and newest first.
sqlite3 "$DB" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
  INSERT INTO app_events (created_at, level, category, source, message)
  SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (1200 - i) || ' seconds'), 'info', 'c', 's', 'm' || i FROM n"
"$IPC" list_app_events_cmd '{"limit":5000}' | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["ok"] and len(r["data"]) == 1000, len(r["data"])
assert r["data"][0]["message"] == "m1200", r["data"][0]
'
# Events older than 14 days go with the log clean-up.
sqlite3 "$DB" "UPDATE app_events SET created_at = '2000-01-01T00:00:00+00:00' WHERE id <= 200"
"$IPC" cleanup_logs_cmd '{}' | grep -q '"message":"日志清理完成"' || fail "cleanup_logs_cmd"
[ "$(sqlite3 "$DB" 'select count(*) from app_events')" = 1000 ] || fail "old events not pruned"

# Pricing through the page's command, then read back by the command-line tool.
"$IPC" upsert_token_pricing_cmd '{"req":{"model_id":" GPT-4o ","prompt_price_per_million":3,"completion_price_per_million":6,"currency":" cny "}}' >/dev/null
[ "$(sqlite3 "$DB" "select model_id || '|' || currency || '|' || provider_name || '|' || quote(note) from pricing_rules")" = "gpt-4o|CNY||NULL" ] ||
  fail "stored rule"

# A full reset answers first; the working data comes back with a fresh database on next use.
out=$("$IPC" reset_all_config_cmd '{}')
[ "$out" = '{"ok":true,"data":null,"error":null}' ] || fail "reset: $out"
[ -d "$HOME/.vexalo/work/memory" ] && [ -d "$HOME/.vexalo/work/stat" ] || fail "runtime folders after reset"
[ ! -e "$HOME/.vexalo/settings" ] || fail "settings survived reset"
echo ok
