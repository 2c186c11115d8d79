#!/usr/bin/env bash
# Tests of the set-up scripts themselves.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
status=0
for t in "$ZELVOR_ROOT"/scripts/tests/*.test.sh; do
  bash "$t" || status=1
done
exit $status
