#!/usr/bin/env bash
# Installs whatever is missing for building and testing Zelvor. Idempotent:
# each step checks before it acts, so a second run takes seconds.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$ZELVOR_ROOT/scripts/apt-packages.txt")
apt_install "${pkgs[@]}"
command -v npm >/dev/null || apt_install npm
# Third-party libraries built from source, in name order.
for s in "$ZELVOR_ROOT"/scripts/deps/*.sh; do
  [ -e "$s" ] || continue
  bash "$s"
done
