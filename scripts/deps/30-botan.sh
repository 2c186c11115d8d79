#!/usr/bin/env bash
# Botan 3 (from the next Debian release's source package), built twice as a
# static library with only the modules the MLS engine uses: once natively and
# once with Emscripten for the WebAssembly module (and, on request, once more
# with native WebAssembly exceptions). Quick when already built.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

BOTAN_MODULES="x25519,ed25519,aes,gcm,sha2_32,sha2_64,hmac,hkdf"
SRC="$ZELVOR_DEPS/botan-src"
PREFIX_NATIVE="$ZELVOR_DEPS/botan"
PREFIX_WASM="$ZELVOR_DEPS/botan-wasm"
# The same with native WebAssembly exceptions (ZELVOR_BOTAN_WASM_EH=1), for the
# module's ZMLS_WASM_NATIVE_EH build.
PREFIX_WASM_EH="$ZELVOR_DEPS/botan-wasm-eh"
STAMP_VERSION="3:$BOTAN_MODULES"

fetch_source botan3 "$SRC"

configure_and_build() {
  local kind="$1" prefix="$2"; shift 2
  local stamp="$prefix/.zelvor-stamp"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$STAMP_VERSION" ]; then return 0; fi
  local bdir="$ZELVOR_DEPS/botan-build-$kind"
  rm -rf "$bdir" "$prefix"
  mkdir -p "$bdir"
  log "botan: building $kind"
  (cd "$SRC" && python3 ./configure.py \
      --with-build-dir="$bdir" --prefix="$prefix" \
      --minimized-build --enable-modules="$BOTAN_MODULES" \
      --disable-shared-library --build-targets=static \
      --without-documentation --without-compilation-database \
      "$@" >"$bdir/configure.log")
  # Botan's Emscripten profile asks for JavaScript-side exception catching,
  # which native WebAssembly exceptions rule out.
  if [ "$kind" = wasm-eh ]; then
    sed -i 's/-s DISABLE_EXCEPTION_CATCHING=0//; s/-s NO_DISABLE_EXCEPTION_CATCHING//' "$bdir/Makefile"
  fi
  make -C "$SRC" -f "$bdir/Makefile" -j"$JOBS" libs >"$bdir/make.log" 2>&1 || {
    tail -n 40 "$bdir/make.log" >&2; return 1; }
  make -C "$SRC" -f "$bdir/Makefile" install >"$bdir/install.log" 2>&1
  echo "$STAMP_VERSION" >"$stamp"
}

# The native library serves only the engine's test suite.
if [ "${ZELVOR_BUILD_SCOPE:-all}" != program ]; then
  configure_and_build native "$PREFIX_NATIVE" --cc=gcc --extra-cxxflags=-fPIC
fi

# WebAssembly: Emscripten 3.1.6's libc++ lacks std::three_way_comparable, so
# the strong-type requirement is relaxed to a plain <=> requirement.
if command -v em++ >/dev/null; then
  patched="$SRC/.zelvor-emscripten-patched"
  if [ ! -f "$patched" ]; then
    f="$SRC/src/lib/utils/strong_type.h"
    [ -f "$f" ] || f="$(grep -rl 'three_way_comparable' "$SRC/src/lib" | head -n1)"
    sed -i 's/std::three_way_comparable<\([^>]*\)>/requires(const \1\& a_, const \1\& b_) { a_ <=> b_; }/g' "$f"
    touch "$patched"
  fi
  if [ -z "${NODE_PATH:-}" ]; then
    for d in /usr/share/nodejs /usr/lib/nodejs /usr/lib/node_modules; do
      if [ -d "$d" ]; then NODE_PATH="$d"; break; fi
    done
  fi
  export NODE_PATH="${NODE_PATH:-}"
  configure_and_build wasm "$PREFIX_WASM" --cc=emcc --cpu=wasm --os=emscripten \
      --ar-command=emar --extra-cxxflags=-fexceptions
  # Only on request: the module is built with JavaScript-side exceptions.
  if [ "${ZELVOR_BOTAN_WASM_EH:-0}" = 1 ]; then
    configure_and_build wasm-eh "$PREFIX_WASM_EH" --cc=emcc --cpu=wasm --os=emscripten \
        --ar-command=emar --extra-cxxflags=-fwasm-exceptions
  fi
else
  log "botan: em++ not found, skipping the WebAssembly build"
fi
