#!/usr/bin/env bash
# SQLCipher 4 (Debian 12 only ships 3): the amalgamation built as a static
# library against the system libcrypto, plus the `sqlcipher` shell from the
# same source. Installs into $ZELVOR_DEPS/sqlcipher; a stamp makes reruns quick.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

prefix="$ZELVOR_DEPS/sqlcipher"
# Bump when the flags or the layout below change.
recipe=1
stamp="$prefix/.stamp-$recipe"
[ -f "$stamp" ] && exit 0

apt_install build-essential tcl libssl-dev
src="$ZELVOR_DEPS/sqlcipher-src"
# Debian 12 also has a binary package named sqlcipher (version 3), which a
# plain `apt-get source sqlcipher/trixie` resolves to; ask for the source
# package itself.
if [ ! -d "$src" ]; then
  enable_next_sources
  apt_install dpkg-dev
  tmp="$(mktemp -d "$ZELVOR_DEPS/src.XXXXXX")"
  (cd "$tmp" && apt-get source -qq --only-source "sqlcipher/$NEXT_SUITE" >/dev/null)
  mv "$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$src"
  rm -rf "$tmp"
fi

defs="-DSQLITE_HAS_CODEC -DSQLITE_TEMP_STORE=2 -DSQLITE_DEFAULT_FOREIGN_KEYS=1 -DSQLITE_THREADSAFE=1"
work="$ZELVOR_DEPS/sqlcipher-build"
rm -rf "$work" && mkdir -p "$work"
log "sqlcipher: generating the amalgamation"
(
  cd "$work"
  "$src/configure" --enable-tempstore=yes --disable-tcl \
    CFLAGS="-O2 $defs" LDFLAGS="-lcrypto" >configure.log 2>&1
  make -j"$JOBS" sqlite3.c shell.c >make.log 2>&1
)

log "sqlcipher: compiling"
rm -rf "$prefix" && mkdir -p "$prefix/include/sqlcipher" "$prefix/lib" "$prefix/bin"
cflags="-O2 -fPIC $defs"
(
  cd "$work"
  cc $cflags -c sqlite3.c -o sqlite3.o
  ar rcs "$prefix/lib/libsqlcipher.a" sqlite3.o
  cc -O2 $defs -DSQLITE_ENABLE_EXPLAIN_COMMENTS -I. shell.c "$prefix/lib/libsqlcipher.a" \
    -lcrypto -lpthread -ldl -lm -o "$prefix/bin/sqlcipher"
)
cp "$work/sqlite3.h" "$prefix/include/sqlcipher/sqlite3.h"
[ -f "$work/sqlite3ext.h" ] && cp "$work/sqlite3ext.h" "$prefix/include/sqlcipher/" || true
# Compile definitions that users of the library must share with it.
echo "$defs" >"$prefix/defines.txt"
"$prefix/bin/sqlcipher" -version >/dev/null
rm -rf "$work"
touch "$stamp"
log "sqlcipher: installed in $prefix"
