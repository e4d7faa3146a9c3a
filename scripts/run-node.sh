#!/usr/bin/env bash
# Installs what is missing, builds the node program into the same build
# directory as the tests (nothing to do when it is up to date) and runs it.
# With no arguments the node runs on its defaults: the user's data directory
# ($XDG_DATA_HOME/vox/node, else ~/.local/share/vox/node), the facade on
# 127.0.0.1:7777, no relay (offline). Arguments are passed on to vox-dozaz,
# for example: -relay ws://HOST/ws -pool SLUG -pool-key KEY, or -site URL.
# Ctrl+C stops the node.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build -j"${VOX_JOBS:-$(nproc)}" --target vox-dozaz
exec build/cmd/vox-dozaz/vox-dozaz "$@"
