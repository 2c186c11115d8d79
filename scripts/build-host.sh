#!/usr/bin/env bash
# Configures and builds the native host in build/host (after the front-end,
# whose built files the host embeds). With ZELVOR_SANITIZE=address it builds
# the host with AddressSanitizer in build/host-asan instead.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$ZELVOR_BUILD/host"
case "${ZELVOR_SANITIZE:-}" in
  "") ;;
  address) dir="$ZELVOR_BUILD/host-asan" ;;
  *) log "ZELVOR_SANITIZE must be empty or address"; exit 2 ;;
esac
cmake -S "$ZELVOR_ROOT/host" -B "$dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DZELVOR_DEPS="$ZELVOR_DEPS" -DZELVOR_FRONTEND_DIST="$ZELVOR_ROOT/frontend/dist" \
  -DZELVOR_SANITIZE="${ZELVOR_SANITIZE:-}"
if [ "${ZELVOR_BUILD_SCOPE:-all}" = program ]; then
  # The program alone (with its libraries, the embedded table and Tor beside
  # it), none of the test binaries.
  targets=(zelvor)
  # The GUI run under the sanitizer reads the vault files with the reader
  # of its own build.
  [ -n "${ZELVOR_SANITIZE:-}" ] && targets+=(zelvor_vault_read)
  cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$JOBS"
fi
