#!/usr/bin/env bash
# On-demand benchmark of save_state and load_state (50 groups, 200
# key-package bundles), natively and in the WebAssembly build: milliseconds
# per call, the best of RUNS runs.
# Needs scripts/build-mls-engine.sh to have run.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$ZELVOR_ROOT/bench/lib/mls.sh"
OUT="$ZELVOR_BUILD/mls-state-bench"
mkdir -p "$OUT"
mls_bench_build "$ZELVOR_ROOT/bench/mls-state/bench_native.cpp" "${ZMLS_LIB:-$ZELVOR_BUILD/mls-native/libzelvor_mls.a}" \
  "$OUT/bench_native"
mls_bench_compare "$OUT/bench_native" "$ZELVOR_ROOT/bench/mls-state/bench_wasm.mjs" measure 16 native wasm
