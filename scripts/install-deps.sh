#!/usr/bin/env bash
# Installs everything the build, the tests and the end-to-end tests need on Debian 12, then the npm
# packages of each package.json in the repository. Idempotent; quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates mold
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libtomlplusplus-dev libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev libssl-dev libprotobuf-dev
  protobuf-compiler libgumbo-dev libbrotli-dev
  # the pinned QuickJS sources are checked with the openssl tool
  openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 curl procps zlib1g-dev strace
  # the start-up figure's screen watcher reads the virtual display
  libx11-dev libxext-dev libxdamage-dev
  # zone data: next fire times are tested in a zone with daylight-saving changes
  tzdata
  # the window under test: virtual display, session bus, WebDriver, X tools
  xvfb xauth dbus dbus-x11 webkit2gtk-driver xdotool x11-utils
  # the accessibility bus the toolkit connects to at every window start (only recommended by GTK)
  at-spi2-core
  # the page build: Debian's Node.js runs npm, which fetches the pinned newer Node.js
  # (scripts/install.d/node.sh) that builds and tests the page
  nodejs
  # the window itself: a CJK font for the Chinese interface, a colour emoji font, the link opener
  fonts-noto-cjk fonts-noto-color-emoji xdg-utils
  # the agent's commands run confined, with a network of their own
  bubblewrap slirp4netns
)

# One query for the whole list; a package dpkg has never heard of is simply absent from its answer.
declare -A present=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && present[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done
# npm comes with some Node.js builds and as its own package with Debian's; take Debian's only when
# no npm is on the machine.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "安装缺少的软件包: ${missing[*]}"
  # sudo drops the environment, so the frontend is passed as an assignment it runs the command with.
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Extra fetch steps (pinned npm tarballs unpacked for the build: the Node.js that builds the page, the
# sandbox's engine sources) live beside this script.
for step in scripts/install.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
export PATH="$PWD/third_party/node/bin:$PATH"

# npm packages: one `npm ci` per package.json, redone only when its lock file changed. Its warnings
# (an engine a package refuses, say) are shown.
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.vexalo-lock-stamp"
  sum=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
    echo "$sum" > "$stamp"
  fi
done < <(find . \( -name node_modules -o -name .git -o -path ./build -o -path ./third_party/node \) -prune \
           -o -name package-lock.json -print | sort)
