#!/usr/bin/env bash
# Fetches the QuickJS sources pinned in third_party/quickjs.lock: the package tarball, checked against
# its pinned integrity (scripts/pinned_tarball.sh), of which only the engine's source folder is
# extracted into third_party/quickjs/. Quick when the pinned sources are already in place.
set -euo pipefail
cd "$(dirname "$0")/../.."

lock=third_party/quickjs.lock
dest=third_party/quickjs
value() { sed -n "s/^$1=//p" "$lock"; }
package=$(value package)
version=$(value version)
integrity=$(value integrity)
source_dir=$(value source_dir)

if [ -f "$dest/.vexalo-integrity" ] && [ "$(cat "$dest/.vexalo-integrity")" = "$integrity" ] &&
   [ -f "$dest/quickjs.c" ]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "获取 QuickJS 源码: $package@$version"
source scripts/pinned_tarball.sh
tarball=$(pinned_tarball "$package" "$version" "$integrity" "$tmp" "QuickJS 源码")

mkdir -p "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked" --no-same-owner --no-same-permissions "$source_dir"
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$tmp/unpacked/$source_dir" "$dest"
echo "$integrity" > "$dest/.vexalo-integrity"
