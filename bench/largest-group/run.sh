#!/usr/bin/env bash
# On-demand benchmark: what setting up the largest group costs its admin.
# Needs the MLS engine built (scripts/build-mls-engine.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../lib/frontend.sh"
run_frontend_bench "$here/largest-group.bench.ts"
