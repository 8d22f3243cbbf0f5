#!/usr/bin/env bash
# Installs what is needed, builds the engine and the programs, and starts VandrelVaskorConverter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/apps/datadir-converter/VandrelVaskorConverter
