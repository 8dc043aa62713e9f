# Sourced by the scripts that run quayline.exe under wine (scripts/test-windows,
# scripts/release-check).
#
# startWine PREFIX: one wine server for the whole run in the wine prefix
# PREFIX, started before anything runs a Windows program and stopped on every
# way out of the calling shell (an EXIT trap); otherwise its helper processes
# keep the caller's output (CTest's, a pipe) open after the run.
startWine() {
  # winemenubuilder would copy Start-menu shortcuts and link schemes that a
  # Windows program registers into the Linux desktop's menus, outside the prefix.
  export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" DISPLAY=
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wine wineboot >/dev/null 2>&1
}
