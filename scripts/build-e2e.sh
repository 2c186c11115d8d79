#!/usr/bin/env bash
# Builds the end-to-end test program in build/e2e: the front-end with every
# relay set pointing at one relay on loopback (the only difference from a
# release build), the host program embedding it, and a stand-in Tor beside
# it that reports a finished bootstrap (real Tor cannot reach its network
# here; the tests' own SOCKS proxy takes its place on 127.0.0.1:9050).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
E2E="$ZELVOR_BUILD/e2e"
PORT="${ZELVOR_E2E_RELAY_PORT:-39471}"
relay="ws://127.0.0.1:$PORT"
mkdir -p "$E2E"
(
  cd "$ZELVOR_ROOT/frontend"
  [ -d node_modules ] || npm ci --no-fund --no-audit
  VITE_ZELVOR_FALLBACK_RELAYS="$relay" \
  VITE_ZELVOR_AUTH_MLS_RELAYS="$relay" \
  VITE_ZELVOR_PUBLIC_BACKUP_RELAYS="$relay" \
  VITE_ZELVOR_RELAY_MONITOR_API_URL="https://127.0.0.1:9/v1" \
    npx vite build --logLevel warn --outDir "$E2E/dist" --emptyOutDir
)
cmake -S "$ZELVOR_ROOT/host" -B "$E2E/host" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DZELVOR_DEPS="$ZELVOR_DEPS" -DZELVOR_FRONTEND_DIST="$E2E/dist" >/dev/null
cmake --build "$E2E/host" -j "$JOBS" --target zelvor
# The post-build step puts the system's tor beside the program; the stand-in
# replaces it after every build.
install -m 0755 "$ZELVOR_ROOT/tests/e2e/stand-in-tor.sh" "$E2E/host/bin/tor"
echo "$PORT" >"$E2E/relay-port"
log "e2e: program in $E2E/host/bin (relay $relay)"
