#!/usr/bin/env bash
# Lists the translation units that include Boost.Asio or Beast (from the
# compiler's dependency records of a finished build) and fails when there
# are more than the limit: one such unit costs minutes and gigabytes to
# compile, so they stay in a few dedicated .cpp files, never in a header
# that many files include.
#
#   .ci/heavy_includes.sh [BUILD_DIR] [LIMIT]
set -euo pipefail
build=${1:-build}
limit=${2:-12}

units=$(ninja -C "$build" -t deps | awk '
  /^[^ \t].*: #deps/ { unit = $1; sub(/:$/, "", unit); next }
  /boost\/(asio|beast)[\/.]/ { heavy[unit] = 1 }
  END { for (u in heavy) print u }' | sort)
count=$(printf '%s' "$units" | grep -c . || true)
echo "units with Asio/Beast: $count (limit $limit)"
[ -n "$units" ] && printf '  %s\n' $units
if [ "$count" -gt "$limit" ]; then
  echo "too many units include Asio/Beast: keep them behind plain interfaces in a few .cpp files" >&2
  exit 1
fi
