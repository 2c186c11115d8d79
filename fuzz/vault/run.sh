#!/usr/bin/env bash
# Builds the vault reader's libFuzzer target with Debian's clang (installed
# on demand) and runs it: fuzz/vault/run.sh [seconds, default 600].
# Output under build/fuzz-vault; not part of CI.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
seconds="${1:-600}"
command -v clang++ >/dev/null || apt_install clang
apt_install libsodium-dev libargon2-dev libssl-dev pkg-config libclang-rt-dev
out="$ZELVOR_BUILD/fuzz-vault"
mkdir -p "$out/corpus"
src="$ZELVOR_ROOT/host/vault"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/include" \
  "$src/src/secure.cpp" "$src/src/lz4.cpp" "$src/src/state.cpp" "$src/src/age.cpp" "$src/src/snapshot.cpp" \
  "$ZELVOR_ROOT/fuzz/vault/vault_reader_fuzz.cpp" \
  $(pkg-config --cflags --libs libsodium libargon2) -lcrypto -o "$out/vault_reader_fuzz"
# Seeds: the committed vault file and small blocks of each layer.
fixture="$src/tests/fixtures/v3/zelvor.hold"
{ printf '\x00'; cat "$fixture"; } >"$out/corpus/seed-file"
printf '\x01\x13a\x01\x00\x00' >"$out/corpus/seed-lz4"
printf '\x02\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/corpus/seed-state"
printf '\x04\x80\x01\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/corpus/seed-sealed"
log "fuzzing the vault reader for ${seconds}s"
"$out/vault_reader_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 \
  -artifact_prefix="$out/" "$out/corpus"
