#!/usr/bin/env bash
# Runs the host's tests: first those that need no display, then the program
# in its webview (ctest label "gui", under a virtual display).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ZELVOR_BUILD/host"
status=0
ctest -LE gui --output-on-failure -j "$JOBS" || status=1
ctest -L gui --output-on-failure || status=1
exit $status
