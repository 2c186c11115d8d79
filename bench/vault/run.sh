#!/usr/bin/env bash
# Builds and runs the vault save benchmark (about a minute; not in CI).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
out="$ZELVOR_BUILD/bench-vault"
cmake -S "$ZELVOR_ROOT/bench/vault" -B "$out" >/dev/null
cmake --build "$out" -j"$JOBS" --target vault_bench >/dev/null
"$out/vault_bench"
