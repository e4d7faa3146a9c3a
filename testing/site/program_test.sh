#!/usr/bin/env bash
# standin-site end to end: prints its URL line, serves /config.js to curl and
# stops with exit code 0 on SIGTERM. Every wait is bounded.
set -euo pipefail
program="$1"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$program" -listen 127.0.0.1:0 -relay ws://127.0.0.1:9/ -pool default -pool-key k \
  >"$work/out" 2>"$work/err" &
pid=$!

url=""
for _ in $(seq 100); do
  line="$(head -n 1 "$work/out" 2>/dev/null || true)"
  if [ -n "$line" ]; then url="$line"; break; fi
  kill -0 "$pid" 2>/dev/null || fail "exited early: $(cat "$work/err")"
  sleep 0.05
done
[[ "$url" =~ ^SITE\ http://127\.0\.0\.1:[0-9]+$ ]] || fail "URL line: '$url'"
base="${url#SITE }"

body="$(curl -fsS --max-time 10 "$base/config.js")" || fail "curl $base/config.js"
grep -q 'window.VOX_CONFIG = {' <<<"$body" || fail "no global assignment: $body"
grep -q 'defaultServerUrl: "ws://127.0.0.1:9/"' <<<"$body" || fail "relay: $body"
grep -q 'key: "k"' <<<"$body" || fail "pool key: $body"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base/config.json")"
[ "$code" = 404 ] || fail "/config.json answered $code"

kill -TERM "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after SIGTERM"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "ok"
