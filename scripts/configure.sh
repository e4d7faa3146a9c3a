#!/usr/bin/env bash
# The one configuration of a build directory that build.sh, test.sh and
# run-node.sh share: the programs and the test programs then come out of
# the same objects, so running one script after another compiles nothing
# twice, and a directory configured otherwise is brought back to it.
#
#   scripts/configure.sh [BUILD_DIR]
#
# Sources compile in batches (VOX_UNITY): a cold build on two cores costs
# far less, an edit recompiles its batch. Debug information is line tables
# only (-g1): a failure's backtrace still names files and lines, while the
# tree stays a few GB instead of over ten (full debug information in every
# statically linked test program once filled the disk of a CI machine).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOX_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
