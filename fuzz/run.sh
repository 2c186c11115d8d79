#!/usr/bin/env bash
# Builds every libFuzzer target and runs them side by side, each on one core
# at low priority, then prints runs, coverage and crashes per target:
#   fuzz/run.sh [seconds, default 600] [target...] [-- libFuzzer flags...]
# Without target names every folder of fuzz/ with a target.sh runs. Exits
# non-zero when a target does not build, finds a crash (or a leak, a timeout,
# an excess of memory) or does not run. Output under build/fuzz/<target>/.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
source "$ZELVOR_ROOT/fuzz/lib/fuzz.sh"
secs="${1:-600}"
shift $(( $# > 0 ? 1 : 0 ))
names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#names[@]} -gt 0 ] || mapfile -t names < <(fuzz_targets)

log "fuzz: building ${#names[@]} targets"
fuzz_build
log "fuzz: running ${names[*]} for ${secs}s each"
pids=()
for name in "${names[@]}"; do
  [ -f "$ZELVOR_ROOT/fuzz/$name/target.sh" ] || { log "no fuzz target $name"; exit 2; }
  nice -n 10 bash -c 'source "$1/scripts/lib.sh"; source "$1/fuzz/lib/fuzz.sh"; shift; fuzz_run "$@"' \
    _ "$ZELVOR_ROOT" "$name" "$secs" "$@" &
  pids+=($!)
done
status=0
for i in "${!names[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  fuzz_summary "${names[$i]}" "$rc"
  [ "$rc" -eq 0 ] || status=1
done
exit $status
