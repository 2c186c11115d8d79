#!/usr/bin/env bash
# On-demand benchmark of save_state and load_state (50 groups, 200
# key-package bundles), natively and in the WebAssembly build: milliseconds
# per call, the best of RUNS runs.
# Needs scripts/build-mls-engine.sh to have run.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
OUT="$ZELVOR_BUILD/mls-state-bench"
mkdir -p "$OUT"
g++ -std=c++20 -O2 -I"$ZELVOR_ROOT/mls-engine/src" -I"$ZELVOR_DEPS/botan/include/botan-3" \
  "$ZELVOR_ROOT/bench/mls-state/bench_native.cpp" "${ZMLS_LIB:-$ZELVOR_BUILD/mls-native/libzelvor_mls.a}" \
  "$ZELVOR_DEPS/botan/lib/libbotan-3.a" -o "$OUT/bench_native"
# Each side runs RUNS times (default 5); the best time of each measure counts,
# which keeps out most of the noise of a shared machine.
RUNS="${RUNS:-5}"
native="$(for i in $(seq "$RUNS"); do "$OUT/bench_native"; done)"
wasm="$(for i in $(seq "$RUNS"); do node "$ZELVOR_ROOT/bench/mls-state/bench_wasm.mjs"; done)"
node -e '
  const best = (lines) => lines.trim().split("\n").map((l) => JSON.parse(l))
    .reduce((b, r) => Object.fromEntries(Object.keys(r).map((k) => [k, Math.min(b[k] ?? Infinity, r[k])])), {});
  const n = best(process.argv[1]), w = best(process.argv[2]);
  console.log("measure".padEnd(16), "native".padStart(12), "wasm".padStart(12), "wasm/native".padStart(12));
  for (const k of Object.keys(n))
    console.log(k.padEnd(16), n[k].toFixed(1).padStart(12), w[k].toFixed(1).padStart(12), (w[k] / n[k]).toFixed(2).padStart(12));
  for (const k of Object.keys(w).filter((k) => !(k in n))) console.log(k + ":", w[k].toFixed(1));
' "$native" "$wasm"
