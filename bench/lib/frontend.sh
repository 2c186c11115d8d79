# Shared by the front-end benches' run scripts: sourced, not run.

# Every built-in relay list points at closed loopback ports: nothing leaves the machine.
loopback_relays() {
  export VITE_ZELVOR_FALLBACK_RELAYS="ws://127.0.0.1:1,ws://127.0.0.1:2,ws://127.0.0.1:3,ws://127.0.0.1:4"
  export VITE_ZELVOR_AUTH_MLS_RELAYS="ws://127.0.0.1:5,ws://127.0.0.1:6,ws://127.0.0.1:7,ws://127.0.0.1:8"
  export VITE_ZELVOR_PUBLIC_BACKUP_RELAYS="ws://127.0.0.1:9,ws://127.0.0.1:10,ws://127.0.0.1:11"
  export VITE_ZELVOR_RELAY_MONITOR_API_URL="http://127.0.0.1:16"
}

# Runs a bench file against the front-end's installed packages (installed first when missing).
run_frontend_bench() {
  local frontend
  frontend="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../frontend" && pwd)"
  cd "$frontend"
  [ -d node_modules ] || npm ci --no-fund --no-audit
  exec npx vite-node --root "$frontend" "$1"
}
