#!/usr/bin/env bash
# Builds in order: MLS engine, front-end, embedded table, host.
#   scripts/build.sh          everything, test suites included (make test)
#   scripts/build.sh program  only what the program needs (make run): the
#                             WebAssembly module, the front-end, the embedded
#                             table and the host program
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
case "${1:-all}" in
  all) ZELVOR_BUILD_SCOPE=all ;;
  program) ZELVOR_BUILD_SCOPE=program ;;
  *) log "usage: scripts/build.sh [all|program]"; exit 2 ;;
esac
export ZELVOR_BUILD_SCOPE
for step in mls-engine frontend host; do
  s="$ZELVOR_ROOT/scripts/build-$step.sh"
  [ -x "$s" ] || [ -f "$s" ] || continue
  log "build: $step"
  bash "$s"
done
