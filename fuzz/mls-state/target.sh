# The engine's state reader, load_state (fuzz_load_state.cpp).
FUZZ_FLAGS=(-max_len=65536 -dict="$FUZZ_OUT/mls-state/keys.dict")

# Seeds: real snapshots and documents of the engine (make_seeds.cpp); the
# keys and names of the documents, as a dictionary, help the fuzzer through
# the records.
seed() {
  "$FUZZ_OUT/build/bin/seeds-mls-state" "$1" || return 1
  grep -aoh '"[A-Za-z0-9_]*"' "$1"/* | sort -u | sed 's/\\/\\\\/g; s/"/\\"/g; s/.*/"&"/' \
    >"$FUZZ_OUT/mls-state/keys.dict"
}
[ -f "$FUZZ_OUT/mls-state/keys.dict" ] || : >"$FUZZ_OUT/mls-state/keys.dict"
