#!/usr/bin/env bash
# standin-webpush end to end: prints its URL line, makes a subscription for curl and
# stops with exit code 0 on SIGTERM. Every wait is bounded.
set -euo pipefail
program="$1"
source "$(dirname "$0")/../https/program_lib.sh"

start_program "$program" -listen 127.0.0.1:0 -log "$work/log"

await_first_line
url="$line"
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

stop_program
echo "ok"
