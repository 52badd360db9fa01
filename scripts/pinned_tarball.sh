# Sourced by the fetch steps in scripts/install.d/: downloads one npm package's tarball with `npm pack`
# (nothing is installed and no package script runs) into a folder and checks its sha512 integrity
# against the pinned one before anything is unpacked.
#   pinned_tarball PACKAGE VERSION INTEGRITY FOLDER LABEL   → prints the tarball's path
pinned_tarball() {
  local package=$1 version=$2 integrity=$3 folder=$4 label=$5 tarball actual
  (cd "$folder" && npm pack "$package@$version" --ignore-scripts --silent >/dev/null)
  tarball=$(find "$folder" -maxdepth 1 -name '*.tgz' | head -n 1)
  if [ -z "$tarball" ]; then
    echo "$label 下载失败: npm pack 未产生文件" >&2
    return 1
  fi
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "$label 校验失败: 期望 $integrity，实际 $actual" >&2
    return 1
  fi
  echo "$tarball"
}
