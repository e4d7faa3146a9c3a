#!/usr/bin/env bash
# standin-site end to end: prints its URL line, serves /config.js to curl and
# stops with exit code 0 on SIGTERM. Every wait is bounded.
set -euo pipefail
program="$1"
source "$(dirname "$0")/../https/program_lib.sh"

start_program "$program" -listen 127.0.0.1:0 -relay ws://127.0.0.1:9/ -pool default -pool-key k

await_first_line
url="$line"
[[ "$url" =~ ^SITE\ http://127\.0\.0\.1:[0-9]+$ ]] || fail "URL line: '$url'"
base="${url#SITE }"

body="$(curl -fsS --max-time 10 "$base/config.js")" || fail "curl $base/config.js"
grep -q 'window.VOX_CONFIG = {' <<<"$body" || fail "no global assignment: $body"
grep -q 'defaultServerUrl: "ws://127.0.0.1:9/"' <<<"$body" || fail "relay: $body"
grep -q 'key: "k"' <<<"$body" || fail "pool key: $body"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base/config.json")"
[ "$code" = 404 ] || fail "/config.json answered $code"

stop_program
echo "ok"
