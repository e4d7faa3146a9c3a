#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Libraries, programs and tests compile in batches: a cold build on two cores
# stays well within the CI's time (an edit recompiles its batch). Debug
# information is line tables only (-g1): a failure's backtrace still names
# files and lines, while the tree stays a few GB instead of over ten (full
# debug information in every statically linked test program once filled the
# disk of a CI machine) and compiling costs less.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOX_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
