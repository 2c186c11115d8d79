#!/usr/bin/env bash
# Builds the front-end into frontend/dist (the files of the embedded table).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ZELVOR_ROOT/frontend"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-fund --no-audit
fi
npm run build
