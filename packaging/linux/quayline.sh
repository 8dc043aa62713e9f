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
# Only a bridge that serves needs the folder: -h, -version and -list write
# nothing, and -forget has nothing to forget without it. Scanned as the
# program parses: options until the first other argument or "--".
serves=yes
skip=
for arg in "$@"; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$arg" in
    --) break ;;
    -h|--h|-help|--help|-version|--version|-version=*|--version=*|-list|--list|-list=*|--list=*) serves=no ;;
    -forget|--forget|-forget=*|--forget=*) serves=no; case "$arg" in *=*) ;; *) skip=1 ;; esac ;;
    -origin|--origin|-state|--state|-link|--link) skip=1 ;;
    -?*) ;;
    *) break ;;
  esac
done
[ "$serves" = no ] || mkdir -p -m 700 "$base/quayline"
exec "$program" -state "$base/quayline/bridge-pairings.json" "$@"
