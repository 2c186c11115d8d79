#!/usr/bin/env bash
# Runs the relay soak (ten minutes by default; SOAK_SECONDS to change).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../lib/frontend.sh"
run_frontend_bench "$here/soak.bench.ts"
