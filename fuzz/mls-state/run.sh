#!/usr/bin/env bash
# Builds and runs the libFuzzer target over load_state (not part of CI).
#   fuzz/mls-state/run.sh [seconds] [libFuzzer flags...]   (default 600 seconds)
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$ZELVOR_ROOT/fuzz/lib/mls.sh"
SECS="${1:-600}"
shift $(( $# > 0 ? 1 : 0 ))
OUT="$ZELVOR_BUILD/mls-state-fuzz"
HERE="$ZELVOR_ROOT/fuzz/mls-state"
fuzz_build_engine "$OUT"
LIB=("$OUT/lib/libzelvor_mls.a" "$BOTAN/lib/libbotan-3.a")
mkdir -p "$OUT/corpus"
fuzz_build_target "$OUT" "$HERE/fuzz_load_state.cpp" fuzz_load_state
if [ -z "$(ls -A "$OUT/corpus")" ]; then
  clang++ -std=c++20 -O1 $SAN -I"$SRC" -I"$BOTAN/include/botan-3" "$HERE/make_seeds.cpp" "${LIB[@]}" -o "$OUT/make_seeds"
  "$OUT/make_seeds" "$OUT/corpus"
fi
# Keys and names of the documents help the fuzzer through the records.
grep -aoh '"[A-Za-z0-9_]*"' "$OUT"/corpus/* 2>/dev/null | sort -u | sed 's/\\/\\\\/g; s/"/\\"/g; s/.*/"&"/' >"$OUT/keys.dict" || true
"$OUT/fuzz_load_state" -max_total_time="$SECS" -max_len=65536 -dict="$OUT/keys.dict" "$@" "$OUT/corpus"
