#!/usr/bin/env bash
# The MLS state record's write and read through the real program, in the
# array form and in base64 (see state_transfer.mjs). Needs the built program
# and engine (make build) and 127.0.0.1:9050 free for its Tor.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/state_transfer.mjs"
fi
exec node "$here/state_transfer.mjs"
