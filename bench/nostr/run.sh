#!/usr/bin/env bash
# Runs the mining benchmark against the front-end's installed packages.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../lib/frontend.sh"
run_frontend_bench "$here/mining.bench.ts"
