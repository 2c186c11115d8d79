# Steps shared by the engine's on-demand benchmarks (bench/mls,
# bench/mls-state). Source, don't run; needs scripts/lib.sh sourced first.

# mls_bench_build SOURCE LIBRARY OUTPUT: builds a native benchmark against
# the engine library.
mls_bench_build() {
  g++ -std=c++20 -O2 -I"$ZELVOR_ROOT/mls-engine/src" -I"$ZELVOR_DEPS/botan/include/botan-3" \
    "$1" "$2" "$ZELVOR_DEPS/botan/lib/libbotan-3.a" -o "$3"
}

# mls_bench_compare NATIVE WASM_SCRIPT LABEL WIDTH NATIVE_HEAD WASM_HEAD:
# runs the native benchmark and the WebAssembly one RUNS times each and
# prints the best of each measure side by side with their ratio, then the
# measures that only the WebAssembly side has. Each side prints one JSON
# object a run.
mls_bench_compare() {
  # Each side runs RUNS times (default 5); the best time of each measure counts,
  # which keeps out most of the noise of a shared machine.
  local runs="${RUNS:-5}" native wasm i
  native="$(for i in $(seq "$runs"); do "$1"; done)"
  wasm="$(for i in $(seq "$runs"); do node "$2"; done)"
  node -e '
    const best = (lines) => lines.trim().split("\n").map((l) => JSON.parse(l))
      .reduce((b, r) => Object.fromEntries(Object.keys(r).map((k) => [k, Math.min(b[k] ?? Infinity, r[k])])), {});
    const [, native, wasm, label, width, nativeHead, wasmHead] = process.argv;
    const n = best(native), w = best(wasm), col = Number(width);
    console.log(label.padEnd(col), nativeHead.padStart(12), wasmHead.padStart(12), "wasm/native".padStart(12));
    for (const k of Object.keys(n))
      console.log(k.padEnd(col), n[k].toFixed(1).padStart(12), w[k].toFixed(1).padStart(12), (w[k] / n[k]).toFixed(2).padStart(12));
    for (const k of Object.keys(w).filter((k) => !(k in n))) console.log(k + ":", w[k].toFixed(1));
  ' "$native" "$wasm" "$3" "$4" "$5" "$6"
  # One more run of the WebAssembly side, counting its crossings to
  # JavaScript (per operation).
  ZMLS_CROSSINGS=1 node "$2" | node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
    for (const [k, v] of Object.entries(r)) console.log(k + ":", Math.round(v));'
}
