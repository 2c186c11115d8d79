#!/usr/bin/env bash
# Runs the relay soak (ten minutes by default; SOAK_SECONDS to change).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
frontend="$here/../../frontend"
cd "$frontend"
[ -d node_modules ] || npm ci --no-fund --no-audit
exec npx vite-node --root "$frontend" "$here/soak.bench.ts"
