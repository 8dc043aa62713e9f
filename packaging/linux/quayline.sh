#!/bin/sh
# /usr/bin/quayline of the Debian package. The program keeps its pairing file
# beside itself, which for a packaged program is a system folder the player
# cannot write; so the package keeps it in the player's own configuration
# folder instead. A -state given on the command line still wins (the last one
# counts).
set -e
program=/usr/libexec/quayline/quayline
base="${XDG_CONFIG_HOME:-${HOME:-}/.config}"
case "$base" in
  /*) ;;
  *) exec "$program" "$@" ;;  # no home folder to keep it in
esac
mkdir -p -m 700 "$base/quayline"
exec "$program" -state "$base/quayline/bridge-pairings.json" "$@"
