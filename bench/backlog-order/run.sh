#!/usr/bin/env bash
# Ordering a start's backlog of 1,000, 10,000 and 40,000 events. Run on demand.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../lib/frontend.sh"
loopback_relays
run_frontend_bench "$here/backlog-order.bench.ts"
