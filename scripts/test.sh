#!/usr/bin/env bash
# Runs every test suite; fails if any fails.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
status=0
for step in setup mls-engine frontend host e2e fuzz; do
  s="$ZELVOR_ROOT/scripts/test-$step.sh"
  [ -f "$s" ] || continue
  log "test: $step"
  bash "$s" || { log "FAILED: $step"; status=1; }
done
exit $status
