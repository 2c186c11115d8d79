#!/usr/bin/env bash
# Latency on the user's path through two real programs (see
# latency.bench.mjs): Send → the peer's bubble at a person's pace, a new
# direct conversation to "🔒 E2EE" on both sides, a burst of messages typed
# as fast as keys go against one message alone, and the catch-up of
# messages kept on the relay while the receiver was closed.
#
#   bash bench/latency/run.sh [program ...]
#
# Without a program it measures the end-to-end build (scripts/build-e2e.sh
# makes build/e2e/host/bin/zelvor). Programs must be end-to-end builds (their
# relay lists name the loopback relay; the relay port is read from the
# relay-port file of their build folder). Several programs are measured in
# one run, scenario by scenario, so two builds can be set side by side:
#
#   cp -a build/e2e build/e2e-before          # the build of today's main
#   ... merge, then: bash scripts/build-e2e.sh
#   bash bench/latency/run.sh build/e2e-before/host/bin/zelvor build/e2e/host/bin/zelvor
#
# (The front-end is embedded in the program, so a copied build folder stays
# what it was.) Knobs: BENCH_MESSAGES (20), BENCH_PACE_MS (3000),
# BENCH_BURST (10; 0 leaves the burst out),
# BENCH_CATCHUP ("10 100"; "10 100 1000" adds the long one, whose sending
# alone takes the sender an hour or more), BENCH_SETTLE_MS (30000: the
# settled first contact waits this long after onboarding; 0 leaves it out),
# BENCH_ARRIVAL_LIMIT_MS (120000),
# BENCH_MAX_MINUTES (60 per program). One program takes about 15 to 40
# minutes (today's main: the 100-message catch-up alone is most of it).
#
# The run happens in a network namespace of its own with only loopback up:
# the relay, the SOCKS proxy on 127.0.0.1:9050 and the webviews' drivers
# cannot meet another run's, and nothing leaves the machine. Each program's
# output is kept under build/bench-latency/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ -z "${ZELVOR_BENCH_NETNS:-}" ]; then
  exec unshare -n sh -c 'ip link set lo up && ZELVOR_BENCH_NETNS=1 exec bash "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi

if [ "$#" -eq 0 ]; then
  set -- "$root/build/e2e/host/bin/zelvor"
fi
for p in "$@"; do
  if [ ! -x "$p" ]; then
    echo "no program at $p (build one with: bash scripts/build-e2e.sh)" >&2
    exit 66
  fi
done

export ZELVOR_E2E_LOG_DIR="$root/build/bench-latency/$(date +%Y%m%d-%H%M%S)"
echo "# bench: program output kept in $ZELVOR_E2E_LOG_DIR"
run=(node "$here/latency.bench.mjs" "$@")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
fi
exec "${run[@]}"
