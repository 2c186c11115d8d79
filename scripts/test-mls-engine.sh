#!/usr/bin/env bash
# Runs the MLS engine's native suite (ctest) and the scenario tests of the
# WebAssembly build under node.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
status=0
(cd "$ZELVOR_BUILD/mls-native" && ctest --output-on-failure -j"$JOBS") || status=1
node --test "$ZELVOR_ROOT"/mls-engine/tests/node/*.test.mjs || status=1
exit $status
