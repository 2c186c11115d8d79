#!/usr/bin/env bash
# A web process that is busy when its UI process ends does not end with it:
# about ten seconds later WebKit's own watchdog ends it with a fatal GLib
# error ("WebProcess didn't exit as expected after the UI process connection
# was closed", SIGTRAP, a core where cores are kept). This shows it with
# WebKitGTK alone:
#
#   bash bench/stress/webkit/run.sh
#
# It prints how the web process ended. On a loaded machine the program's own
# web process can be that busy (a page still starting) when the program is
# asked to end; the program itself has ended normally by then and nothing of
# its data is involved.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${ZELVOR_BENCH_NETNS:-}" ]; then
  exec unshare -n sh -c 'ip link set lo up && ZELVOR_BENCH_NETNS=1 exec bash "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/webkit-busy-exit-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cc -O1 -o "$work/busy_exit" "$here/busy_exit.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
cd "$work"
cat >"$work/watch.sh" <<'WATCH'
./busy_exit & ui=$!
web=""
for _ in $(seq 1 100); do
  web="$(pgrep -P "$ui" -f WebKitWebProcess | head -1 || true)"
  [ -n "$web" ] && break
  sleep 0.1
done
wait "$ui"
echo "UI process ended with status $?"
[ -n "$web" ] || { echo "no web process seen"; exit 1; }
for i in $(seq 1 60); do
  [ -d "/proc/$web" ] || { echo "web process $web gone ${i} s after the UI process"; exit 0; }
  sleep 1
done
echo "web process $web still there after 60 s"
WATCH
xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/watch.sh" 2>&1
