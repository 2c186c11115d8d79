#!/usr/bin/env bash
# Fetches the age project's test vectors (npm package cctv-age) into $1 and
# unpacks them as one file per vector under $1/testdata. Quick when done.
set -euo pipefail
dest="$1"
version=0.2.0
integrity="sha512-1fiGAaWr+snqgu8+uCC7qPeApAuueOESET2npKe0FVLY+Huf+Kkia89Rybx/uoGNCml31SgAjiQIeFOY4K3New=="
[ -f "$dest/.done" ] && exit 0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "cctv-age@$version" >/dev/null)
tarball="$tmp/cctv-age-$version.tgz"
# The package's script is run below, so check it is the published one.
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$integrity" ]; then
  echo "cctv-age tarball does not match its published integrity" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$tmp"
rm -rf "$dest"
mkdir -p "$dest/testdata"
node --input-type=module -e '
  const dir = process.argv[1];
  const v = await import(process.argv[2]);
  const fs = await import("node:fs");
  for (const [name, bytes] of Object.entries(v)) {
    if (name !== "default" && /^[a-z0-9_]+$/.test(name)) fs.writeFileSync(dir + "/" + name, bytes);
  }' "$dest/testdata" "$tmp/package/index.js"
touch "$dest/.done"
