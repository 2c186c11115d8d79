#!/usr/bin/env bash
# A start of message sync with 1,000 stored gift wraps on a loopback relay. Run on demand.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../lib/frontend.sh"
loopback_relays
run_frontend_bench "$here/message-sync.bench.ts"
