#!/usr/bin/env bash
# First contact on loopback relays, stage by stage. Run on demand.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../lib/frontend.sh"
loopback_relays
run_frontend_bench "$here/first-contact.bench.ts"
