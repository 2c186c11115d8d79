#!/usr/bin/env bash
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ZELVOR_ROOT/frontend"
npx vitest run --passWithNoTests
