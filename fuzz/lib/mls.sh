# Steps shared by the engine's libFuzzer targets (fuzz/mls, fuzz/mls-state).
# Source, don't run; needs scripts/lib.sh sourced first.
apt_install clang libclang-rt-14-dev nlohmann-json3-dev
SRC="$ZELVOR_ROOT/mls-engine/src"
BOTAN="$ZELVOR_DEPS/botan"
SAN="-fsanitize=address,undefined"

# fuzz_build_engine OUT: the engine library in OUT/lib, built from its own
# CMake project with the sanitizers, so that a target always links the
# library's current sources.
fuzz_build_engine() {
  cmake -S "$ZELVOR_ROOT/mls-engine" -B "$1/lib" -DCMAKE_BUILD_TYPE= -DZMLS_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-O1 -g $SAN -fsanitize=fuzzer-no-link" >/dev/null
  cmake --build "$1/lib" -j"$JOBS" --target zelvor_mls >/dev/null
}

# fuzz_build_target OUT SOURCE TARGET: the fuzz target OUT/TARGET from
# SOURCE, linked with the library that fuzz_build_engine built.
fuzz_build_target() {
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer $SAN -I"$SRC" -I"$BOTAN/include/botan-3" \
    "$2" "$1/lib/libzelvor_mls.a" "$BOTAN/lib/libbotan-3.a" -o "$1/$3"
}
