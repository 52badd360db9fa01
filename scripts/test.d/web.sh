#!/usr/bin/env bash
# Page logic tests (Vitest under jsdom). npm ci is done by scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/../../web"
# Vitest leaves one core free by default; here it is the only thing running, so it takes them all.
npx vitest run --maxWorkers="$(nproc)"
