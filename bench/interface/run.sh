#!/usr/bin/env bash
# Start-up timings of the real program under a virtual display: program start
# to the first frame of onboarding, and a correct PIN to "/chat", each with its
# share of key derivation. Run on demand: bench/interface/run.sh [program]
# (about three minutes; binds the Tor port 127.0.0.1:9050 while it runs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ZELVOR_PROGRAM="${1:-${ZELVOR_PROGRAM:-$here/../../build/host/bin/zelvor}}"
exec flock /tmp/zelvor-9050.lock xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/start.bench.mjs"
