#!/usr/bin/env bash
# Starts the built program (make run).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
exec "$ZELVOR_BUILD/host/bin/zelvor" "$@"
