#!/usr/bin/env bash
# Ten record writes from the page through the real program: the number of
# vault file writes and the time against one scrypt run (a minute or two;
# not in CI). Needs the built program and 127.0.0.1:9050 free for its Tor.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/page_writes.mjs"
fi
exec node "$here/page_writes.mjs"
