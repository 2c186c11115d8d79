# Steps shared by the libFuzzer targets. Source, don't run; needs
# scripts/lib.sh sourced first.
#
# A target is a folder of fuzz/ with a CMakeLists.txt (its program,
# fuzz-NAME, see fuzz/CMakeLists.txt) and a target.sh, which defines
#   seed DIR     writes the seed inputs into DIR (made from real calls),
# and may set FUZZ_FLAGS (an array of libFuzzer flags for its runs).
FUZZ_OUT="$ZELVOR_BUILD/fuzz"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"

# The names of every target, from the folders.
fuzz_targets() {
  local t
  for t in "$ZELVOR_ROOT"/fuzz/*/target.sh; do basename "$(dirname "$t")"; done
}

# fuzz_build: every target and its helper programs in $FUZZ_OUT/build/bin,
# built with clang, the sanitizers and libFuzzer's instrumentation from the
# fuzz project, which takes the code under test from the host's and the
# engine's own projects.
fuzz_build() {
  apt_install clang libclang-rt-14-dev
  mkdir -p "$FUZZ_OUT"
  cmake -S "$ZELVOR_ROOT/fuzz" -B "$FUZZ_OUT/build" -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="-O1 -g $SAN -fsanitize=fuzzer-no-link" \
    -DCMAKE_CXX_FLAGS="-O1 -g $SAN -fsanitize=fuzzer-no-link" \
    -DCMAKE_EXE_LINKER_FLAGS="$SAN" >"$FUZZ_OUT/configure.log" 2>&1 ||
    { cat "$FUZZ_OUT/configure.log" >&2; return 1; }
  cmake --build "$FUZZ_OUT/build" -j"$JOBS" >"$FUZZ_OUT/build.log" 2>&1 ||
    { grep -E -B2 -A8 'error|Error' "$FUZZ_OUT/build.log" | head -80 >&2; return 1; }
}

# fuzz_run NAME SECONDS [libFuzzer flags...]: writes the target's seeds
# afresh, then runs it for SECONDS with its corpus in $FUZZ_OUT/NAME/corpus (kept between
# runs) and its output in $FUZZ_OUT/NAME/log; what it finds is written to
# $FUZZ_OUT/NAME/ as crash-*, leak-*, timeout-* or oom-*. Fails when the
# target found something or did not run.
fuzz_run() {
  local name="$1" secs="$2"
  shift 2
  local dir="$FUZZ_OUT/$name"
  rm -rf "$dir/seeds"
  mkdir -p "$dir/seeds" "$dir/corpus"
  touch "$dir/log.start"
  (
    FUZZ_FLAGS=()
    source "$ZELVOR_ROOT/fuzz/$name/target.sh"
    seed "$dir/seeds" || log "$name: no seed inputs"
    # Inputs that once found a fault stay among the seeds.
    if [ -d "$ZELVOR_ROOT/fuzz/$name/regressions" ]; then cp "$ZELVOR_ROOT/fuzz/$name/regressions/"* "$dir/seeds/"; fi
    "$FUZZ_OUT/build/bin/fuzz-$name" -max_total_time="$secs" -print_final_stats=1 -timeout=60 \
      -rss_limit_mb=3072 -artifact_prefix="$dir/" "${FUZZ_FLAGS[@]}" "$@" "$dir/corpus" "$dir/seeds"
  ) >"$dir/log" 2>&1
}

# fuzz_summary NAME STATUS: one line of runs, coverage and findings.
fuzz_summary() {
  local name="$1" status="$2" log="$FUZZ_OUT/$1/log"
  local runs cov found
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  found="$(find "$FUZZ_OUT/$name" -maxdepth 1 -newer "$log.start" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  printf '%-14s runs %-10s cov %-6s crashes %s%s\n' "$name" "${runs:-?}" "${cov:-?}" "$found" \
    "$([ "$status" -ne 0 ] && echo "  FAILED (exit $status, see $log)")"
}
