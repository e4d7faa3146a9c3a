#!/usr/bin/env bash
# build.sh, test.sh and run-node.sh must configure the build directory the
# same way: a directory configured twice with different flags compiles
# everything twice. The scripts run in a scratch copy of scripts/ with
# cmake, ctest and the package check stubbed, and every configure call they
# make is compared.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/root/scripts" "$tmp/bin" "$tmp/root/build/cmd/vox-dozaz"
cp "$src"/*.sh "$tmp/root/scripts/"
printf '#!/bin/sh\n' >"$tmp/root/scripts/setup.sh"
log=$tmp/calls
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
printf '#!/bin/sh\nexit 0\n' >"$tmp/root/build/cmd/vox-dozaz/vox-dozaz"
chmod +x "$tmp/root/build/cmd/vox-dozaz/vox-dozaz"

configures() {
  : >"$log"
  PATH="$tmp/bin:$PATH" bash "$tmp/root/scripts/$1" >/dev/null
  grep -E '^cmake .*-S ' "$log" || true
}
build=$(configures build.sh)
tests=$(configures test.sh)
node=$(configures run-node.sh)
fail=0
[ -n "$build" ] || { echo "build.sh configured nothing"; fail=1; }
if [ "$build" != "$tests" ]; then
  printf 'build.sh and test.sh configure differently:\n  %s\n  %s\n' "$build" "$tests"
  fail=1
fi
if [ "$node" != "$tests" ]; then
  printf 'run-node.sh and test.sh configure differently:\n  %s\n  %s\n' "$node" "$tests"
  fail=1
fi
exit $fail
