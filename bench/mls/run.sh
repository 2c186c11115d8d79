#!/usr/bin/env bash
# On-demand benchmark: the engine natively against its WebAssembly build.
# Prints microseconds per operation (the best of RUNS runs)
# and the ratio WebAssembly / native.
# Needs scripts/build-mls-engine.sh to have run.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$ZELVOR_ROOT/bench/lib/mls.sh"
OUT="$ZELVOR_BUILD/mls-bench"
mkdir -p "$OUT"
mls_bench_build "$ZELVOR_ROOT/bench/mls/bench_native.cpp" "$ZELVOR_BUILD/mls-native/libzelvor_mls.a" "$OUT/bench_native"
mls_bench_compare "$OUT/bench_native" "$ZELVOR_ROOT/bench/mls/bench_wasm.mjs" operation 14 "native us" "wasm us"
