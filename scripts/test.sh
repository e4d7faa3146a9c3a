#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# The build directory is configured as scripts/build.sh configures it
# (scripts/configure.sh), so what that built is not compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
