#!/usr/bin/env bash
# The engine in the real program's webview (see webview.mjs); needs the
# program built (make build) and WebKitWebDriver. RUNS runs (default 3);
# ZMLS_WASM compares compiled modules in one page (see webview.mjs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ZELVOR_PROGRAM="${1:-${ZELVOR_PROGRAM:-$here/../../build/host/bin/zelvor}}"
runs="${RUNS:-3}"
for i in $(seq "$runs"); do
  if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/webview.mjs"
  else node "$here/webview.mjs"; fi
done
