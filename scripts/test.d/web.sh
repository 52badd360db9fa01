#!/usr/bin/env bash
# Page logic tests (Vitest under jsdom). npm ci is done by scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/../../web"
npx vitest run
