#!/usr/bin/env bash
# Builds and runs the vault save benchmarks (a few minutes; not in CI).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
out="$ZELVOR_BUILD/bench-vault"
zmls="${ZMLS_LIB:-$ZELVOR_BUILD/mls-native/libzelvor_mls.a}"
cmake -S "$ZELVOR_ROOT/bench/vault" -B "$out" -DZMLS_LIB="$zmls" -DZELVOR_DEPS="$ZELVOR_DEPS" >/dev/null
cmake --build "$out" -j"$JOBS" --target vault_bench vault_state_bench vault_scrypt_bench >/dev/null
# scrypt alone, the vault's against OpenSSL's, in turns.
"$out/vault_scrypt_bench"
echo
"$out/vault_bench"
echo
# One vault write of the MLS state (needs scripts/build-mls-engine.sh to
# have run): a few minutes.
"$out/vault_state_bench"
