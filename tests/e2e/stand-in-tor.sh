#!/bin/sh
# Stands in for Tor in the end-to-end tests: reports a finished bootstrap as
# Tor does, a few seconds after its start (by then the page listens), and
# then stays until it is ended. The tests own the SOCKS proxy.
sleep "${ZELVOR_STAND_IN_TOR_DELAY:-4}"
echo "Dec 16 00:00:00.000 [notice] Bootstrapped 100% (done): Done"
exec sleep 2147483647
