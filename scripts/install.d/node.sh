#!/usr/bin/env bash
# Fetches the Node.js pinned in third_party/node.lock: the package tarball of this processor, checked
# against its pinned integrity (scripts/pinned_tarball.sh), of which only the program and its licence
# are extracted into third_party/node/. The Makefile puts third_party/node/bin first on PATH. Quick
# when it is in place.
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
source scripts/pinned_tarball.sh
tarball=$(pinned_tarball "$package" "$version" "$integrity" "$tmp" "Node.js")

mkdir -p "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked" --no-same-owner package/bin/node package/LICENSE
rm -rf "$dest"
mkdir -p "$dest"
mv "$tmp/unpacked/package/bin" "$tmp/unpacked/package/LICENSE" "$dest/"
"$dest/bin/node" --version >/dev/null
echo "$integrity" > "$dest/.vexalo-integrity"
