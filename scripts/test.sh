#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# The build directory is configured as scripts/build.sh configures it
# (scripts/configure.sh), so what that built is not compiled again.
# VOX_JOBS sets how many compilers and tests run at once (all cores by
# default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build -j"${VOX_JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j"${VOX_JOBS:-$(nproc)}" --timeout 600
