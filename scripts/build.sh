#!/usr/bin/env bash
# Installs what is missing and builds only the programs: the node, the three
# clients and the stand-ins (relay, site, Web Push receiver, audio program),
# without the tests and benchmarks. Then, to put them side by side:
#   cmake --install build --prefix ~/.local
# The build directory is configured as scripts/test.sh configures it, so
# the tests built afterwards reuse every object built here. VOX_BUILD_DIR
# names another build directory; VOX_JOBS the number of compilers run at
# once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VOX_BUILD_DIR:-build}
bash scripts/setup.sh
bash scripts/configure.sh "$dir"
cmake --build "$dir" -j"${VOX_JOBS:-$(nproc)}" --target vox-dozaz vox-agent vox-chat vox-tui \
  standin-relay standin-site standin-webpush vox-media
