#!/usr/bin/env bash
# The Windows installer under wine, in a wine prefix of its own (so that what
# it writes can be compared with the prefix as it was), driven from Linux:
#
# - a silent install writes exactly the expected files and registry keys;
# - quayline://start, opened through the registered handler (wine's start,
#   i.e. ShellExecuteEx), starts the installed bridge with the installed
#   pairing file; a second opening exits with its message and status 0;
# - hostile links start nothing and write nothing;
# - an upgrade keeps the pairing file and takes /AUTOSTART=yes (the Run value);
# - the silent uninstall removes all of it but the pairing folder, and with
#   /FORGET=yes that too: the prefix's files and HKCU are as before.
#
#   tests/wine/installer.sh SETUP.exe QUAYLINE.exe
set -euo pipefail
setup="$(realpath "$1")"
exe="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
origin="http://localhost:3000"
token="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"
base="http://127.0.0.1:25580"
# Wine is slow to start a program: generous, but bounded.
patience=300 # tenths of a second

work="$(mktemp -d)"
. "$here/../../scripts/wine-start.sh"
startWine "$work/prefix"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
users="$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public)"
[ "$(grep -c . <<<"$users")" = 1 ] || { echo "FAIL: no single user profile in $WINEPREFIX: $users" >&2; exit 1; }
programs="$users/AppData/Local/Programs/Quayline"
state="$users/AppData/Local/Quayline"
winUsers="C:\\users\\$(basename "$users")"
winPrograms="$winUsers\\AppData\\Local\\Programs\\Quayline"
winPairings="$winUsers\\AppData\\Local\\Quayline\\bridge-pairings.json"

fail() {
  echo "FAIL: $*" >&2
  for pid in $(bridgePids); do echo "running: $(tr '\0' ' ' <"/proc/$pid/cmdline")" >&2; done
  exit 1
}

# The profile's files and HKCU, as text. The temporary folder is left out: the
# uninstaller runs from a copy there (%TEMP%\~nsuN.tmp\Un.exe, as every NSIS
# uninstaller does), which cannot delete itself and stays until the system's
# clean-up of temporary files.
snapshot() {
  (cd "$users" && find . -path ./Temp -prune -o -print | LC_ALL=C sort) >"$work/$1.files"
  wine reg export HKCU "C:\\hkcu.reg" /y >/dev/null
  # One line per value, prefixed by its key; wine's own bookkeeping of windows
  # and of the last run program aside.
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/hkcu.reg" | tr -d '\r' |
    awk '/^\[/ { key = $0; print key; next } /./ && key != "" { print key " " $0 }' |
    grep -v -E '^\[HKEY_CURRENT_USER\\Software\\Wine\\(Explorer|Debug)|\\MuiCache\]|\\RunMRU\]' |
    LC_ALL=C sort >"$work/$1.reg"
}
# What one snapshot has that another has not ("+") or lacks ("-").
changes() {
  {
    LC_ALL=C comm -13 "$work/$1.files" "$work/$2.files" | sed 's/^/+ /'
    LC_ALL=C comm -23 "$work/$1.files" "$work/$2.files" | sed 's/^/- /'
    LC_ALL=C comm -13 "$work/$1.reg" "$work/$2.reg" | sed 's/^/+ /'
    LC_ALL=C comm -23 "$work/$1.reg" "$work/$2.reg" | sed 's/^/- /'
  } || true
}
answers() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$base/" || true)" != 000 ]; }
# The installed bridge's processes of this test's prefix (others may run the
# same test beside it).
bridgePids() {
  local pid
  for pid in $(pgrep -f 'Quayline.quayline\.exe' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}
bridges() { bridgePids | grep -c . || true; }
bridgesAre() { [ "$(bridges)" = "$1" ]; }
waitFor() { # waitFor DESCRIPTION COMMAND...
  local what="$1"
  shift
  for _ in $(seq "$patience"); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
uninstalled() { ! wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quayline' >/dev/null 2>&1 && [ ! -e "$programs" ]; }
# The uninstaller runs from a copy in the temporary folder and returns at once.
uninstall() {
  wine "$programs/uninstall.exe" /S "$@" || fail "uninstall.exe /S $* exited $?"
  waitFor "the uninstaller did not finish" uninstalled
}

# Keys that every Windows has and a new wine prefix lacks; the installer only
# adds subkeys to them.
wine reg add 'HKCU\Software\Classes' /f >/dev/null
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' /f >/dev/null
snapshot before

# 1. A silent install: these files and keys, nothing else.
wine "$setup" /S || fail "setup /S exited $?"
snapshot installed
command="\"$winPrograms\\quayline.exe\" -state \"$winPairings\""
uninstallKey='[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quayline]'
schemeKey='[HKEY_CURRENT_USER\Software\Classes\quayline'
regText() { sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$1"; }
size="$(grep -F "$uninstallKey \"EstimatedSize\"=" "$work/installed.reg" | sed -E 's/.*=dword://')"
expected="$(LC_ALL=C sort <<EOF
+ ./AppData/Local/Programs
+ ./AppData/Local/Programs/Quayline
+ ./AppData/Local/Programs/Quayline/LICENSE.txt
+ ./AppData/Local/Programs/Quayline/README.txt
+ ./AppData/Local/Programs/Quayline/quayline.exe
+ ./AppData/Local/Programs/Quayline/uninstall.exe
+ ./AppData/Local/Quayline
+ ./AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quayline.lnk
EOF
)
$(LC_ALL=C sort <<EOF
+ $schemeKey]
+ $schemeKey] @="URL:Quayline start link"
+ $schemeKey] "URL Protocol"=""
+ $schemeKey\\DefaultIcon]
+ $schemeKey\\DefaultIcon] @="$(regText "\"$winPrograms\\quayline.exe\",0")"
+ $schemeKey\\shell]
+ $schemeKey\\shell\\open]
+ $schemeKey\\shell\\open\\command]
+ $schemeKey\\shell\\open\\command] @="$(regText "$command -link \"%1\"")"
+ $uninstallKey
+ $uninstallKey "DisplayIcon"="$(regText "\"$winPrograms\\quayline.exe\",0")"
+ $uninstallKey "DisplayName"="Quayline"
+ $uninstallKey "DisplayVersion"="$(sed -nE 's/^project\(quayline VERSION ([0-9.]+).*/\1/p' "$here/../../CMakeLists.txt")"
+ $uninstallKey "EstimatedSize"=dword:$size
+ $uninstallKey "InstallLocation"="$(regText "$winPrograms")"
+ $uninstallKey "NoModify"=dword:00000001
+ $uninstallKey "NoRepair"=dword:00000001
+ $uninstallKey "Publisher"="Quayline maintainers"
+ $uninstallKey "QuietUninstallString"="$(regText "\"$winPrograms\\uninstall.exe\" /S")"
+ $uninstallKey "UninstallString"="$(regText "\"$winPrograms\\uninstall.exe\"")"
EOF
)"
got="$(changes before installed)"
[ "$got" = "$expected" ] || fail "the install changed:
$got
expected:
$expected"
cmp -s "$exe" "$programs/quayline.exe" || fail "the installed quayline.exe is not the one built"
cmp -s "$here/../../LICENSE" "$programs/LICENSE.txt" || fail "the installed LICENSE.txt is not the repository's LICENSE"
strings -el "$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quayline.lnk" |
  grep -qF -- "-state \"$winPairings\"" || fail "the shortcut does not pass -state"
[ "$(wine "$programs/quayline.exe" -version | tr -d '\r')" = "quayline $(sed -nE 's/^project\(quayline VERSION ([0-9.]+).*/\1/p' "$here/../../CMakeLists.txt")" ] ||
  fail "the installed quayline.exe does not start"
echo "install: exactly the expected $(grep -c . <<<"$expected") files and registry entries"

# 2. The start link, opened as a browser opens it. A saved pairing shows that
# the bridge it starts keeps its pairings in the installed folder. Windows
# finds the user's link schemes in HKEY_CLASSES_ROOT, its merged view of
# HKCU\Software\Classes and HKLM\Software\Classes; wine's view shows
# HKLM's only, so the test copies the key there (and checks HKCU alone).
wine reg copy 'HKCU\Software\Classes\quayline' 'HKLM\Software\Classes\quayline' /s /f >/dev/null
printf '{"%s": "%s"}\n' "$origin" "$token" >"$state/bridge-pairings.json"
answers && fail "something answers on 127.0.0.1:25580 before the link"
wine start quayline://start || fail "start quayline://start exited $?"
waitFor "quayline://start started no bridge" answers
health="$(curl -sS -H "Host: 127.0.0.1:25580" -H "Origin: $origin" -H "Authorization: Bearer $token" "$base/health")"
[ "$health" = '{"loopback":true,"protocol":"quayline-v3"}' ] ||
  fail "the bridge the link started answered /health with: $health"
[ "$(bridges)" = 1 ] || fail "$(bridges) bridges run after the first link"

# The second opening with the arguments of the registered command line (as
# the program receives them from it, so that its output can be read here).
handler() { wine "$programs/quayline.exe" -state "$winPairings" -link "$@"; }
status=0
handler quayline://start >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" = 0 ] || fail "the second link exited $status: $(cat "$work/second.err")"
grep -q '^Quayline is already running: 127\.0\.0\.1:25580 is taken' "$work/second.out" ||
  fail "the second link printed: $(cat "$work/second.out" "$work/second.err")"
[ "$(bridges)" = 1 ] || fail "$(bridges) bridges run after the second link"
# Opened as a browser opens it, the second program ends by itself (after a few
# seconds for the player to read its window).
wine start quayline://start || fail "the second start quayline://start exited $?"
waitFor "the third link's program did not end" bridgesAre 1

# A running bridge is not replaced or left behind by a silent run.
status=0
wine "$setup" /S || status=$?
[ "$status" = 2 ] || fail "setup /S beside a running bridge exited $status"
kill -9 $(bridgePids)
waitFor "the bridge did not stop" bash -c "! curl -s -o /dev/null --max-time 2 $base/"
waitFor "the bridge's process did not end" bridgesAre 0
echo "link: one bridge on the installed pairings, the second link said so and exited 0; setup refused to replace a running bridge"

# 3. Hostile links: refused by the program, nothing started, nothing written.
snapshot beforeHostile
long="quayline://start/$(head -c 3000 /dev/zero | tr '\0' 'a')"
for link in 'quayline://start/../../x' 'quayline://start" -origin "https://evil.example' \
  'quayline://start -origin https://evil.example' 'quayline://start"&calc.exe&"' \
  'quayline://start%22%20-version' 'quayline:start' 'quayline://ſtart' "$long"; do
  wine start /wait "$link" >/dev/null 2>&1 || true
  answers && fail "the link ${link:0:60} started a bridge"
  [ "$(bridges)" = 0 ] || fail "the link ${link:0:60} left a program running"
done
# Two of them with the arguments the registered command line gives them, to
# see the refusal: quayline://start" -origin "https://evil.example in
# -link "%1" breaks out of the quotes into two more arguments.
for arguments in 'quayline://start|-origin|https://evil.example' 'quayline://start/../../x'; do
  IFS='|' read -r -a link <<<"$arguments"
  status=0
  handler "${link[@]}" >"$work/hostile.out" 2>"$work/hostile.err" || status=$?
  [ "$status" = 2 ] || fail "the link ${link[*]} exited $status"
  grep -q 'evil\|\.\./' "$work/hostile.out" "$work/hostile.err" && fail "the refusal repeated the link"
done
snapshot afterHostile
[ -z "$(changes beforeHostile afterHostile)" ] || fail "the hostile links changed: $(changes beforeHostile afterHostile)"
echo "hostile links: $((8 + 2)) refused, nothing started or written"

# 4. An upgrade keeps the pairings and takes the autostart choice.
wine "$setup" /S /AUTOSTART=yes || fail "setup /S /AUTOSTART=yes exited $?"
snapshot upgraded
run='[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]'
[ "$(changes afterHostile upgraded)" = "+ $run \"Quayline\"=\"$(regText "$command")\"" ] ||
  fail "the upgrade changed: $(changes afterHostile upgraded)"
grep -q "$token" "$state/bridge-pairings.json" || fail "the upgrade lost the pairing file"

# 5. Uninstall: all but the pairings; with /FORGET=yes nothing at all.
uninstall
snapshot kept
[ "$(changes before kept)" = "+ ./AppData/Local/Quayline
+ ./AppData/Local/Quayline/bridge-pairings.json" ] || fail "the uninstall left: $(changes before kept)"
wine "$setup" /S || fail "setup /S after the uninstall exited $?"
uninstall /FORGET=yes
snapshot forgotten
[ -z "$(changes before forgotten)" ] || fail "the uninstall with /FORGET=yes left: $(changes before forgotten)"
echo "uninstall: pairings kept by default, and with /FORGET=yes the profile and HKCU as before the install"
