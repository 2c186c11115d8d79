#!/usr/bin/env bash
# Builds everything in order: MLS engine, front-end, embedded table, host.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
for step in mls-engine frontend host; do
  s="$ZELVOR_ROOT/scripts/build-$step.sh"
  [ -x "$s" ] || [ -f "$s" ] || continue
  log "build: $step"
  bash "$s"
done
