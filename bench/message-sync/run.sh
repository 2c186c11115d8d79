#!/usr/bin/env bash
# A start of message sync with 1,000 stored gift wraps on a loopback relay. Run on demand.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
frontend="$here/../../frontend"
cd "$frontend"
[ -d node_modules ] || npm ci --no-fund --no-audit
# Every built-in relay list points at closed loopback ports: nothing leaves the machine.
export VITE_ZELVOR_FALLBACK_RELAYS="ws://127.0.0.1:1,ws://127.0.0.1:2,ws://127.0.0.1:3,ws://127.0.0.1:4"
export VITE_ZELVOR_AUTH_MLS_RELAYS="ws://127.0.0.1:5,ws://127.0.0.1:6,ws://127.0.0.1:7,ws://127.0.0.1:8"
export VITE_ZELVOR_PUBLIC_BACKUP_RELAYS="ws://127.0.0.1:9,ws://127.0.0.1:10,ws://127.0.0.1:11"
export VITE_ZELVOR_RELAY_MONITOR_API_URL="http://127.0.0.1:16"
exec npx vite-node --root "$frontend" "$here/message-sync.bench.ts"
