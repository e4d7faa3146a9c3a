#!/usr/bin/env bash
# Installs what is missing and builds only the programs: the node, the three
# clients and the stand-ins (relay, site, Web Push receiver, audio program),
# without the tests and benchmarks. Then, to put them side by side:
#   cmake --install build --prefix ~/.local
# VOX_BUILD_DIR names another build directory; one that is configured
# already keeps its settings.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VOX_BUILD_DIR:-build}
bash scripts/setup.sh
if [[ ! -f $dir/CMakeCache.txt ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target vox-dozaz vox-agent vox-chat vox-tui \
  standin-relay standin-site standin-webpush vox-media
