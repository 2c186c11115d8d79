#!/usr/bin/env bash
# Botan 3 (from the next Debian release's source package), built twice as a
# static library with only the modules the MLS engine uses: once natively and
# once with Emscripten for the WebAssembly module (and, on request, once more
# with native WebAssembly exceptions). Quick when already built.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

BOTAN_MODULES="x25519,ed25519,aes,gcm,sha2_32,sha2_64,hmac,hkdf"
SRC="$ZELVOR_DEPS/botan-src"
PREFIX_NATIVE="$ZELVOR_DEPS/botan"
# The WebAssembly build with the scrub and the deallocation noexcept (see
# below); a folder of its own, so that builds of the earlier one go on working.
PREFIX_WASM="$ZELVOR_DEPS/botan-wasm-v2"
# The same with native WebAssembly exceptions (ZELVOR_BOTAN_WASM_EH=1), for the
# module's ZMLS_WASM_NATIVE_EH build.
PREFIX_WASM_EH="$ZELVOR_DEPS/botan-wasm-eh"
STAMP_VERSION="3:$BOTAN_MODULES"
STAMP_WASM="$STAMP_VERSION:noexcept-scrub"

fetch_source botan3 "$SRC"

configure_and_build() {
  local kind="$1" prefix="$2" version="$3"; shift 3
  local stamp="$prefix/.zelvor-stamp"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then return 0; fi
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
  echo "$version" >"$stamp"
}

# The native library serves only the engine's test suite.
if [ "${ZELVOR_BUILD_SCOPE:-all}" != program ]; then
  configure_and_build native "$PREFIX_NATIVE" "$STAMP_VERSION" --cc=gcc --extra-cxxflags=-fPIC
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
  # With JavaScript-side exceptions, every call that may throw from code that
  # has something to clean up goes out to JavaScript and back. Botan's scrub
  # and deallocation may throw as declared (the scrub calls memset through a
  # volatile pointer), so each function that frees a secure buffer pays that
  # many times over. Under Emscripten only, both are declared noexcept and
  # the scrub becomes an inline memset that a compiler barrier keeps.
  patched="$SRC/.zelvor-emscripten-noexcept-patched"
  if [ ! -f "$patched" ]; then
    python3 - "$SRC/src/lib" <<'PY'
import sys
lib = sys.argv[1]
def patch(path, old, new):
    path = lib + "/" + path
    text = open(path).read()
    if text.count(old) != 1:
        sys.exit("botan: cannot patch " + path)
    open(path, "w").write(text.replace(old, new))
patch("utils/mem_ops.h",
      "BOTAN_PUBLIC_API(2, 0) void secure_scrub_memory(void* ptr, size_t n);\n",
      "#if defined(__EMSCRIPTEN__)\n"
      "inline void secure_scrub_memory(void* ptr, size_t n) noexcept {\n"
      "   std::memset(ptr, 0, n);\n"
      "   __asm__ __volatile__(\"\" : : \"r\"(ptr) : \"memory\");\n"
      "}\n"
      "#else\n"
      "BOTAN_PUBLIC_API(2, 0) void secure_scrub_memory(void* ptr, size_t n);\n"
      "#endif\n")
patch("utils/mem_utils.cpp",
      "void secure_scrub_memory(void* ptr, size_t n) {\n",
      "#if !defined(__EMSCRIPTEN__)\n"
      "void secure_scrub_memory(void* ptr, size_t n) {\n")
patch("utils/mem_utils.cpp",
      "}  // namespace Botan\n",
      "#endif\n"
      "}  // namespace Botan\n")
patch("utils/allocator.h",
      "BOTAN_PUBLIC_API(2, 3) void deallocate_memory(void* p, size_t elems, size_t elem_size);\n",
      "#if defined(__EMSCRIPTEN__)\n"
      "BOTAN_PUBLIC_API(2, 3) void deallocate_memory(void* p, size_t elems, size_t elem_size) noexcept;\n"
      "#else\n"
      "BOTAN_PUBLIC_API(2, 3) void deallocate_memory(void* p, size_t elems, size_t elem_size);\n"
      "#endif\n")
patch("utils/allocator.cpp",
      "void deallocate_memory(void* p, size_t elems, size_t elem_size) {\n",
      "void deallocate_memory(void* p, size_t elems, size_t elem_size)\n"
      "#if defined(__EMSCRIPTEN__)\n"
      "   noexcept\n"
      "#endif\n"
      "{\n")
patch("base/secmem.h",
      "      void deallocate(T* p, std::size_t n) { deallocate_memory(p, n, sizeof(T)); }\n",
      "#if defined(__EMSCRIPTEN__)\n"
      "      void deallocate(T* p, std::size_t n) noexcept { deallocate_memory(p, n, sizeof(T)); }\n"
      "#else\n"
      "      void deallocate(T* p, std::size_t n) { deallocate_memory(p, n, sizeof(T)); }\n"
      "#endif\n")
PY
    touch "$patched"
  fi
  if [ -z "${NODE_PATH:-}" ]; then
    for d in /usr/share/nodejs /usr/lib/nodejs /usr/lib/node_modules; do
      if [ -d "$d" ]; then NODE_PATH="$d"; break; fi
    done
  fi
  export NODE_PATH="${NODE_PATH:-}"
  configure_and_build wasm-v2 "$PREFIX_WASM" "$STAMP_WASM" --cc=emcc --cpu=wasm --os=emscripten \
      --ar-command=emar --extra-cxxflags=-fexceptions
  # Only on request: the module is built with JavaScript-side exceptions.
  if [ "${ZELVOR_BOTAN_WASM_EH:-0}" = 1 ]; then
    configure_and_build wasm-eh "$PREFIX_WASM_EH" "$STAMP_VERSION" --cc=emcc --cpu=wasm --os=emscripten \
        --ar-command=emar --extra-cxxflags=-fwasm-exceptions
  fi
else
  log "botan: em++ not found, skipping the WebAssembly build"
fi
