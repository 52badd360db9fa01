#!/usr/bin/env bash
# copy_pyodide.sh PACKAGE_DIR DATA_DIR FILE... — `npm ci` in PACKAGE_DIR when its node_modules is
# missing or older than the lock file (same stamp as scripts/install-deps.sh), then copies the named
# files of the runtime package into DATA_DIR.
set -euo pipefail
package="$1"
data="$2"
shift 2
cd "$package"
stamp="node_modules/.vexalo-lock-stamp"
sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  npm ci --no-audit --no-fund
  echo "$sum" > "$stamp"
fi
mkdir -p "$data"
for f in "$@"; do
  cp -f "node_modules/pyodide/$f" "$data/$f"
done
