#!/usr/bin/env bash
# Builds the page for embedding: `npm ci` only when node_modules is missing or older than the lock
# file (same stamp as scripts/install-deps.sh), then `npm run build`.
set -euo pipefail
web="$1"
stamp_out="$2"
cd "$web"
stamp="node_modules/.vexalo-lock-stamp"
sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  npm ci --no-audit --no-fund
  echo "$sum" > "$stamp"
fi
npm run build --silent
mkdir -p "$(dirname "$stamp_out")"
touch "$stamp_out"
