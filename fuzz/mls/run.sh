#!/usr/bin/env bash
# Builds and runs this folder's libFuzzer target alone (see fuzz/run.sh):
#   fuzz/mls/run.sh [seconds, default 600] [-- libFuzzer flags...]
exec "$(dirname "${BASH_SOURCE[0]}")/../run.sh" "${1:-600}" mls "${@:2}"
