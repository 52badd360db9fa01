#!/usr/bin/env bash
# Fetches the QuickJS sources pinned in third_party/quickjs.lock: `npm pack` downloads the package
# tarball (nothing is installed and no package script runs), its sha512 integrity is compared with
# the pinned one before anything is unpacked, and only the engine's source folder is extracted into
# third_party/quickjs/. Quick when the pinned sources are already in place.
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
(cd "$tmp" && npm pack "$package@$version" --ignore-scripts --silent --loglevel=error >/dev/null)
tarball=$(find "$tmp" -maxdepth 1 -name '*.tgz' | head -n 1)
if [ -z "$tarball" ]; then
  echo "QuickJS 源码下载失败: npm pack 未产生文件" >&2
  exit 1
fi
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "QuickJS 源码校验失败: 期望 $integrity，实际 $actual" >&2
  exit 1
fi

mkdir -p "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked" --no-same-owner --no-same-permissions "$source_dir"
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$tmp/unpacked/$source_dir" "$dest"
echo "$integrity" > "$dest/.vexalo-integrity"
