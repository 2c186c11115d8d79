# The vault file reader and the layers under it (vault_reader_fuzz.cpp).
FUZZ_FLAGS=(-max_len=65536)

# Seeds: the committed vault file and small blocks of each layer.
seed() {
  { printf '\x00'; cat "$ZELVOR_ROOT/host/vault/tests/fixtures/v3/zelvor.hold"; } >"$1/seed-file"
  printf '\x01\x13a\x01\x00\x00' >"$1/seed-lz4"
  printf '\x02\x00\x00\x00\x00\x00\x00\x00\x00' >"$1/seed-state"
  printf '\x04\x80\x01\x00\x00\x00\x00\x00\x00\x00\x00' >"$1/seed-sealed"
}
