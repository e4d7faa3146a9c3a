#!/usr/bin/env bash
# Builds the suite with a sanitizer in a tree of its own beside `build` and
# runs it there.
#
#   scripts/sanitize.sh asan|tsan [-e2e] [ctest arguments...]
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   tsan  ThreadSanitizer, in build-tsan
#   -e2e  also run the tests labelled e2e (real processes; left out by
#         default, since under a sanitizer they take many minutes)
#
# Further arguments go to ctest, e.g. `-R Facade` or `--repeat until-fail:3`.
# JOBS sets the build's and ctest's parallelism (default: every core).
# The trees share the compiler cache with the normal build; their objects
# differ by flags, so neither evicts the other's.
#
# The only reports silenced are those raised inside GStreamer, GLib and the
# libraries they load, in the files under scripts/sanitizers/ (each entry
# says why); a report in our own code is a fault to mend, never a line to
# add there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  echo "usage: scripts/sanitize.sh asan|tsan [-e2e] [ctest arguments...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
kind=$1
shift
case "$kind" in
  asan) option=VOX_ASAN ;;
  tsan) option=VOX_TSAN ;;
  *) usage ;;
esac
labels=(-LE e2e)
if [ "${1:-}" = "-e2e" ] || [ "${1:-}" = "--e2e" ]; then
  labels=()
  shift
fi
jobs=${VOX_JOBS:-${JOBS:-$(nproc)}}
tree=build-$kind
supp=$root/scripts/sanitizers

bash scripts/setup.sh

# Line tables (-g1) are all a report's stack needs, and keep the tree small.
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -D"$option"=ON -DVOX_BENCH=OFF -DVOX_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$tree" -j"$jobs"

# Options the caller already set come first, so ours decide where both name
# the same key; the suppression files are always ours.
if [ "$kind" = asan ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:halt_on_error=1:detect_odr_violation=2"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"
  echo "suppressions: $supp/lsan.supp (leaks)"
else
  export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1"
  # GLib's slice allocator passes freed blocks from thread to thread under
  # locks the checker cannot see, so a buffer written by one call's thread
  # and later handed to another looked like a race on our write. Through
  # malloc, each block starts afresh for the checker.
  export G_SLICE=always-malloc
  echo "suppressions: $supp/tsan.supp"
fi

# Tests without a time limit of their own get a generous one: instrumented
# code runs several times slower.
ctest --test-dir "$tree" --output-on-failure -j"$jobs" --timeout 1800 \
  ${labels[@]+"${labels[@]}"} "$@"
