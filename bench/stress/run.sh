#!/usr/bin/env bash
# Abnormal ends of the program over many runs on a loaded machine (see
# stress.bench.mjs):
#
#   bash bench/stress/run.sh [program]
#
# Without a program it runs build/e2e/host/bin/zelvor when there is one
# (first contact, a group and a backlog need its loopback relay), else
# build/host/bin/zelvor. Knobs: BENCH_RUNS (100), BENCH_AUTOMATION (both, on,
# off), BENCH_LOAD (busy processes the bench starts beside the program: the
# number of processors by default, 0 for none, when the machine is loaded
# already), BENCH_IDLE_MS (5000), BENCH_BACKLOG (10), BENCH_LOG_DIR.
#
# The run happens in a network namespace of its own with only loopback up.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ -z "${ZELVOR_BENCH_NETNS:-}" ]; then
  exec unshare -n sh -c 'ip link set lo up && ZELVOR_BENCH_NETNS=1 exec bash "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi

program="${1:-}"
if [ -z "$program" ]; then
  program="$root/build/e2e/host/bin/zelvor"
  [ -x "$program" ] || program="$root/build/host/bin/zelvor"
fi
[ -x "$program" ] || { echo "no program at $program" >&2; exit 66; }

# The load beside the program: busy loops at the lowest priority.
load="${BENCH_LOAD:-$(nproc)}"
pids=()
for _ in $(seq 1 "$load"); do
  nice -n 19 sh -c 'while :; do :; done' &
  pids+=($!)
done
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

run=(node "$here/stress.bench.mjs" "$program")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
else
  "${run[@]}"
fi
