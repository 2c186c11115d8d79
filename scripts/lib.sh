# Shared helpers for the bootstrap and build scripts. Source, don't run.
set -euo pipefail
ZELVOR_ROOT="${ZELVOR_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
# Third-party source is fetched and built here, outside the clone, so a fresh
# clone on a machine that already built it once is quick.
ZELVOR_DEPS="${ZELVOR_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvor-deps}"
ZELVOR_BUILD="${ZELVOR_BUILD:-$ZELVOR_ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
export ZELVOR_ROOT ZELVOR_DEPS ZELVOR_BUILD JOBS
mkdir -p "$ZELVOR_DEPS"

log() { printf '\033[1m[zelvor]\033[0m %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    log "need root for: $*"; return 1; fi
}

_apt_updated=0
apt_update_once() {
  if [ "$_apt_updated" -eq 0 ]; then as_root apt-get update -qq; _apt_updated=1; fi
}

# apt_install pkg... : installs only the packages that are missing.
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  apt_update_once
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian 12 is too old for some libraries; their source packages come from
# the next release's source list (source only: no binaries are pulled in).
NEXT_SUITE=trixie
enable_next_sources() {
  local f=/etc/apt/sources.list.d/zelvor-next-src.sources
  if [ ! -f "$f" ]; then
    as_root tee "$f" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $NEXT_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    _apt_updated=0
  fi
  apt_update_once
}

# fetch_source pkg dest : unpacks the next release's source package once.
fetch_source() {
  local pkg="$1" dest="$2"
  [ -d "$dest" ] && return 0
  enable_next_sources
  apt_install dpkg-dev
  local tmp; tmp="$(mktemp -d "$ZELVOR_DEPS/src.XXXXXX")"
  (cd "$tmp" && apt-get source --only-source -qq "$pkg/$NEXT_SUITE" >/dev/null)
  local dir; dir="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  mv "$dir" "$dest"
  rm -rf "$tmp"
}
