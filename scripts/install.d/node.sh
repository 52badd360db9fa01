#!/usr/bin/env bash
# Fetches the Node.js pinned in third_party/node.lock: `npm pack` downloads the package tarball of this
# processor (nothing is installed and no package script runs), its sha512 integrity is compared with the
# pinned one before anything is unpacked, and only the program and its licence are extracted into
# third_party/node/. The Makefile puts third_party/node/bin first on PATH. Quick when it is in place.
set -euo pipefail
cd "$(dirname "$0")/../.."

lock=third_party/node.lock
dest=third_party/node
value() { sed -n "s/^$1=//p" "$lock"; }
case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  *) echo "没有适用于 $(uname -m) 的固定版本 Node.js" >&2; exit 1 ;;
esac
version=$(value version)
integrity=$(value "integrity_$arch")
package="node-linux-$arch"

if [ -f "$dest/.vexalo-integrity" ] && [ "$(cat "$dest/.vexalo-integrity")" = "$integrity" ] &&
   [ -x "$dest/bin/node" ]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "获取 Node.js: $package@$version"
(cd "$tmp" && npm pack "$package@$version" --ignore-scripts --silent >/dev/null)
tarball=$(find "$tmp" -maxdepth 1 -name '*.tgz' | head -n 1)
if [ -z "$tarball" ]; then
  echo "Node.js 下载失败: npm pack 未产生文件" >&2
  exit 1
fi
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "Node.js 校验失败: 期望 $integrity，实际 $actual" >&2
  exit 1
fi

mkdir -p "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked" --no-same-owner package/bin/node package/LICENSE
rm -rf "$dest"
mkdir -p "$dest"
mv "$tmp/unpacked/package/bin" "$tmp/unpacked/package/LICENSE" "$dest/"
"$dest/bin/node" --version >/dev/null
echo "$integrity" > "$dest/.vexalo-integrity"
