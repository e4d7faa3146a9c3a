#!/usr/bin/env bash
# standin-webpush end to end: prints its URL line, makes a subscription for curl and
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

"$program" -listen 127.0.0.1:0 -log "$work/log" >"$work/out" 2>"$work/err" &
pid=$!

url=""
for _ in $(seq 100); do
  line="$(head -n 1 "$work/out" 2>/dev/null || true)"
  if [ -n "$line" ]; then url="$line"; break; fi
  kill -0 "$pid" 2>/dev/null || fail "exited early: $(cat "$work/err")"
  sleep 0.05
done
[[ "$url" =~ ^WEBPUSH\ http://127\.0\.0\.1:[0-9]+/$ ]] || fail "URL line: '$url'"
base="${url#WEBPUSH }"

body="$(curl -fsS --max-time 10 -X POST "${base}subscribe")" || fail "curl ${base}subscribe"
grep -q "\"endpoint\":\"${base}push/" <<<"$body" || fail "endpoint: $body"
grep -q '"p256dh":"B' <<<"$body" || fail "p256dh: $body"
grep -q '"auth":"' <<<"$body" || fail "auth: $body"
# A push without a token or a body is refused, naming the first failed check.
endpoint="$(sed -E 's/.*"endpoint":"([^"]*)".*/\1/' <<<"$body")"
code="$(curl -s -o "$work/refused" -w '%{http_code}' --max-time 10 -X POST "$endpoint")"
[ "$code" = 400 ] || fail "bare POST answered $code"
grep -q 'check failed: content-type' "$work/refused" || fail "refusal: $(cat "$work/refused")"
grep -q '"status":400' "$work/log" || fail "log: $(cat "$work/log")"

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
