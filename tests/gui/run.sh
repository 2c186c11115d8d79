#!/usr/bin/env bash
# Runs the GUI tests against a built program: tests/gui/run.sh [program]
# Starts a virtual display when there is none.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ZELVOR_PROGRAM="${1:-${ZELVOR_PROGRAM:-$here/../../build/host/bin/zelvor}}"
cd "$here"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-concurrency=1 --test-timeout=600000 .
fi
exec node --test --test-concurrency=1 --test-timeout=600000 .
