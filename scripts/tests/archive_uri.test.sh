#!/usr/bin/env bash
# Which Debian archive the next release's source list is built from, for
# apt set-ups in deb822 form, one-line form, both, and neither.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ZELVOR_DEPS="$(mktemp -d)"
source "$here/../lib.sh"
set +e
work="$(mktemp -d)"
trap 'rm -rf "$work" "$ZELVOR_DEPS"' EXIT
passed=0 failed=0

# case NAME EXPECTED (empty: must fail); the apt folder is $work/NAME
check() {
  local name="$1" want="$2" got rc
  got="$(debian_archive_uri "$work/$name")"; rc=$?
  if [ -z "$want" ]; then
    if [ $rc -ne 0 ] && [ -z "$got" ]; then passed=$((passed + 1)); else
      failed=$((failed + 1)); echo "FAIL $name: expected no archive, got '$got' (rc $rc)"; fi
  elif [ $rc -eq 0 ] && [ "$got" = "$want" ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAIL $name: expected '$want', got '$got' (rc $rc)"; fi
}
mk() { mkdir -p "$work/$1/sources.list.d"; }

# deb822 only: security stanza first, a disabled one, then the mirror.
mk deb822
cat >"$work/deb822/sources.list.d/debian.sources" <<'S'
# the security archive comes first here
Types: deb
URIs: http://mirror.example.test/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://disabled.example.test/debian
Suites: bookworm
Enabled: no

Types: deb deb-src
URIs: http://mirror.example.test/debian
Suites: bookworm bookworm-updates
Components: main
S
# our own list never counts as the machine's archive
cat >"$work/deb822/sources.list.d/zelvor-next-src.sources" <<'S'
Types: deb-src
URIs: http://ours.example.test/debian
Suites: trixie
S
check deb822 http://mirror.example.test/debian

# one-line sources.list: comments, options, security line first.
mk oneline
cat >"$work/oneline/sources.list" <<'S'
# deb http://commented.example.test/debian bookworm main
deb http://proxy.example.test:3142/security.debian.org bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://proxy.example.test:3142/debian bookworm main
S
check oneline http://proxy.example.test:3142/debian

# both: the deb822 file wins.
mk both
cp "$work/oneline/sources.list" "$work/both/sources.list"
cp "$work/deb822/sources.list.d/debian.sources" "$work/both/sources.list.d/"
check both http://mirror.example.test/debian

# deb822 with only the security archive: falls back to the one-line file.
mk securityonly
printf 'Types: deb\nURIs: http://mirror.example.test/debian-security\nSuites: bookworm-security\n' \
  >"$work/securityonly/sources.list.d/debian.sources"
printf 'deb http://line.example.test/debian bookworm main\n' >"$work/securityonly/sources.list"
check securityonly http://line.example.test/debian

# neither: nothing found, and a failure.
mk neither
printf 'Types: deb\nURIs: http://x.example.test/debian-security\nSuites: bookworm-security\n' \
  >"$work/neither/sources.list.d/debian.sources"
check neither ""
mkdir -p "$work/empty"
check empty ""

echo "archive: $passed passed, $failed failed"
[ $failed -eq 0 ]
