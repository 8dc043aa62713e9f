#!/usr/bin/env bash
# The built quayline.exe under wine, driven from Linux with curl: started from
# a directory whose name is outside ASCII, it pairs a website and writes its
# pairing file beside itself, answers /health with that token after a
# restart, and a second start while the first holds 127.0.0.1:25580 fails
# with the fatal line and exit status 1.
set -euo pipefail
exe="$1"
origin="http://localhost:3000"
base="http://127.0.0.1:25580"

work="$(mktemp -d)"
dir="$work/Jürgen Ødegård 世界"
mkdir -p "$dir"
cp "$exe" "$dir/quayline.exe"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# Starts the bridge in the background and waits for its banner.
start() {
  wine "$dir/quayline.exe" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
  for _ in $(seq 300); do
    grep -q "Press Ctrl+C to stop." "$work/$1.out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "$1: quayline.exe ended at start"
    sleep 0.1
  done
  fail "$1: no banner"
}

stop() {
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

start first
code="$(sed -nE 's/^Pairing code: ([0-9]{6}) .*/\1/p' "$work/first.out")"
[ -n "$code" ] || fail "no pairing code in the banner"
grep -qx "Saved browser pairings: 0" "$work/first.out" || fail "first start should have no pairings"

paired="$(curl -sS -X POST -H "Host: 127.0.0.1:25580" -H "Origin: $origin" \
  -H "Content-Type: application/json" --data "{\"code\":\"$code\"}" "$base/pair")"
token="$(sed -nE 's/.*"token":"([A-Za-z0-9_-]{43})".*/\1/p' <<<"$paired")"
[ -n "$token" ] || fail "pairing answered: $paired"
[ -f "$dir/bridge-pairings.json" ] || fail "no pairing file beside the executable"
grep -q "\"$origin\": \"$token\"" "$dir/bridge-pairings.json" || fail "pairing file lacks the pairing"
[ -z "$(ls -A "$dir" | grep '^\.bridge-pairings-' || true)" ] || fail "a temporary file was left"

# A second start while the first holds the port.
status=0
wine "$dir/quayline.exe" >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" -eq 1 ] || fail "second start exited $status"
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Cannot start local bridge on 127\.0\.0\.1:25580: ' \
  "$work/second.err" || fail "second start: no fatal line"
[ ! -s "$work/second.out" ] || fail "second start printed a banner"

stop
start restarted
grep -qx "Saved browser pairings: 1" "$work/restarted.out" || fail "the pairing was not loaded after the restart"
health="$(curl -sS -H "Host: 127.0.0.1:25580" -H "Origin: $origin" -H "Authorization: Bearer $token" "$base/health")"
[ "$health" = '{"loopback":true,"protocol":"quayline-v3"}' ] || fail "health after restart answered: $health"
echo "quayline.exe: paired, saved beside itself, refused a second start, served the token after a restart"
