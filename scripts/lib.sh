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
# The list names the archive that this machine's apt already uses (a mirror
# or a local proxy), never an address of our own choosing.
NEXT_SUITE=trixie

# debian_archive_uri [apt-dir] : prints the first Debian archive URI that the
# machine's apt sources name (deb822 .sources files first, then the one-line
# sources.list and sources.list.d/*.list), leaving out the security archive,
# disabled entries and our own list. Fails when there is none.
debian_archive_uri() {
  local dir="${1:-/etc/apt}"
  local files=() f
  for f in "$dir"/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$(basename "$f")" != zelvor-next-src.sources ] && files+=("$f")
  done
  if [ ${#files[@]} -gt 0 ]; then
    local uri
    uri="$(awk '
      function flush() {
        if (!found && types ~ /(^| )deb(-src)?( |$)/ && enabled !~ /^(no|false)$/ && uris != "" \
            && suites !~ /-security( |$)/) {
          n = split(uris, u, /[ \t]+/)
          for (i = 1; i <= n; i++) if (u[i] != "" && u[i] !~ /-security\/?$/) { print u[i]; found = 1; exit }
        }
        types = ""; uris = ""; suites = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { flush() }' "${files[@]}")"
    if [ -n "$uri" ]; then printf '%s\n' "$uri"; return 0; fi
  fi
  files=()
  [ -f "$dir/sources.list" ] && files+=("$dir/sources.list")
  for f in "$dir"/sources.list.d/*.list; do [ -f "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    local uri
    uri="$(awk '
      /^[ \t]*deb(-src)?[ \t]/ {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        uri = $i; suite = $(i + 1)
        if (uri ~ /-security\/?$/ || suite ~ /-security$/) next
        print uri; exit
      }' "${files[@]}")"
    if [ -n "$uri" ]; then printf '%s\n' "$uri"; return 0; fi
  fi
  return 1
}

enable_next_sources() {
  local f=/etc/apt/sources.list.d/zelvor-next-src.sources
  if [ ! -f "$f" ]; then
    local uri
    if ! uri="$(debian_archive_uri)"; then
      log "no Debian archive found in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources:"
      log "configure apt with your Debian mirror (a 'deb' line or a deb822 'URIs:' entry) and run again"
      return 1
    fi
    log "source packages of $NEXT_SUITE from $uri"
    as_root tee "$f" >/dev/null <<SRC
Types: deb-src
URIs: $uri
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
