#!/bin/sh
# Stands in for Tor in the end-to-end tests: reports a finished bootstrap as
# Tor does and then stays until it is ended. The tests own the SOCKS proxy.
echo "Dec 16 00:00:00.000 [notice] Bootstrapped 100% (done): Done"
exec sleep 2147483647
