#!/usr/bin/env bash
# Runs the end-to-end scenarios: two and three real programs under a virtual
# display, a relay on loopback and the tests' own SOCKS proxy.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$ZELVOR_ROOT/scripts/build-e2e.sh"
export ZELVOR_PROGRAM="$ZELVOR_BUILD/e2e/host/bin/zelvor"
export ZELVOR_E2E_RELAY_PORT="$(cat "$ZELVOR_BUILD/e2e/relay-port")"
# Each run's program output, kept for reading after a failure.
export ZELVOR_E2E_LOG_DIR="$ZELVOR_BUILD/e2e/logs/$(date +%Y%m%d-%H%M%S)"
log "e2e: program output kept in $ZELVOR_E2E_LOG_DIR"
cd "$ZELVOR_ROOT/tests/e2e"
run=(node --test --test-concurrency=1 --test-timeout=600000 .)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
fi
exec "${run[@]}"
