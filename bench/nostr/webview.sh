#!/usr/bin/env bash
# Mining in the real program's webview (see webview.mjs); needs the program
# built (make build) and WebKitWebDriver.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ZELVOR_PROGRAM="${1:-${ZELVOR_PROGRAM:-$here/../../build/host/bin/zelvor}}"
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/webview.mjs"; fi
exec node "$here/webview.mjs"
