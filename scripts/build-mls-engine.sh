#!/usr/bin/env bash
# Builds the MLS engine: the native library with its test suite
# (build/mls-native; left out when ZELVOR_BUILD_SCOPE=program) and the WebAssembly module with its ES-module loader
# (build/mls-wasm, copied to mls-engine/dist/ as mls_wasm.js and
# mls_wasm_bg.wasm).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SRC="$ZELVOR_ROOT/mls-engine"
NATIVE="$ZELVOR_BUILD/mls-native"
WASM="$ZELVOR_BUILD/mls-wasm"
DIST="$SRC/dist"

# The native build only serves the test suite; the program needs just the
# WebAssembly module.
if [ "${ZELVOR_BUILD_SCOPE:-all}" != program ]; then
  cmake -S "$SRC" -B "$NATIVE" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$NATIVE" -j"$JOBS"
fi

if [ -z "${NODE_PATH:-}" ]; then
  for d in /usr/share/nodejs /usr/lib/nodejs /usr/lib/node_modules; do
    if [ -d "$d" ]; then NODE_PATH="$d"; break; fi
  done
fi
export NODE_PATH="${NODE_PATH:-}"
emcmake cmake -S "$SRC" -B "$WASM" -DCMAKE_BUILD_TYPE=Release >/dev/null
emmake cmake --build "$WASM" -j"$JOBS" >/dev/null

# The compiled code is named mls_wasm_bg.wasm beside its loader; the loader
# finds it relative to its own address (new URL(..., import.meta.url)).
mkdir -p "$DIST"
sed 's/"mls_wasm\.wasm"/"mls_wasm_bg.wasm"/g' "$WASM/mls_wasm.js" >"$DIST/mls_wasm.js"
cp "$WASM/mls_wasm.wasm" "$DIST/mls_wasm_bg.wasm"
if grep -qE '\beval\(|new Function' "$DIST/mls_wasm.js"; then
  log "mls-engine: the loader uses eval or new Function"
  exit 1
fi
log "mls-engine: module in $DIST"
