#!/usr/bin/env bash
# Builds every libFuzzer target and runs each briefly (FUZZ_TEST_SECONDS,
# default 20; the targets run side by side), so that a target that no longer
# builds, or an input that now crashes one, fails the tests. Longer runs:
# make fuzz.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
exec bash "$ZELVOR_ROOT/fuzz/run.sh" "${FUZZ_TEST_SECONDS:-20}"
