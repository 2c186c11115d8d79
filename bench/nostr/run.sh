#!/usr/bin/env bash
# Runs the mining benchmark against the front-end's installed packages.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
frontend="$here/../../frontend"
cd "$frontend"
[ -d node_modules ] || npm ci --no-fund --no-audit
exec npx vite-node --root "$frontend" "$here/mining.bench.ts"
