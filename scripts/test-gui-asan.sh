#!/usr/bin/env bash
# Runs the GUI suite against the host built with AddressSanitizer
# (build/host-asan, `make asan` builds it first) and fails on any report of
# the sanitizer, whether or not the test that met it passed. That build also
# checks that WebKit and GTK are used on the window loop's thread only; a
# use made elsewhere ends the program and counts as a report too.
#   scripts/test-gui-asan.sh [test files...]
# WebKit's own allocator steps aside for the system's in the host (Malloc=1),
# so that the sanitizer sees every allocation and free of WebKit's too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
program="$ZELVOR_BUILD/host-asan/bin/zelvor"
[ -x "$program" ] || { log "no $program: run make asan"; exit 2; }
reports="$(mktemp -d "${TMPDIR:-/tmp}/zelvor-asan-XXXXXX")"
# The JavaScript engine handles some faults of its own (a SIGSEGV it made
# itself): its handlers stay, and hand the rest on to the sanitizer. Leaks
# at exit are not what this run looks for.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=0:allow_user_segv_handler=1:abort_on_error=1:detect_odr_violation=0:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export Malloc=1
export ZELVOR_THREAD_CHECK_LOG="$reports/thread-check"
# The tests read the vault files with the reader of this build (make asan
# builds it), with no other build of the host needed.
export ZELVOR_VAULT_READ="${ZELVOR_VAULT_READ:-$ZELVOR_BUILD/host-asan/vault/zelvor_vault_read}"
status=0
if [ $# -gt 0 ]; then
  here="$ZELVOR_ROOT/tests/gui"
  files=()
  for f in "$@"; do files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); done
  (cd "$here" && ZELVOR_PROGRAM="$program" xvfb-run -a -s "-screen 0 1280x1024x24" \
    node --test --test-concurrency=1 --test-timeout=600000 "${files[@]}") || status=1
else
  bash "$ZELVOR_ROOT/tests/gui/run.sh" "$program" || status=1
fi
found=0
for r in "$reports"/asan.* "$reports"/thread-check; do
  [ -e "$r" ] || continue
  found=$((found + 1))
  log "report $r:"
  cat "$r" >&2
done
if [ "$found" -gt 0 ]; then
  log "$found report(s) in $reports"
  status=1
else
  rm -rf "$reports"
  log "no AddressSanitizer report, no use of WebKit or GTK off the loop's thread"
fi
exit $status
