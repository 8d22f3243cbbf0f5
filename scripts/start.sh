#!/usr/bin/env bash
# Installs what is needed, builds the two programs alone (no tests, no benchmarks) in build/app, and starts
# VandrelVaskorConverter. The test build keeps build/release and build/sanitize, so neither command
# reconfigures the other's folder.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Installing the Debian packages the build needs (scripts/install-deps.sh)"
bash scripts/install-deps.sh
generator=()
if [ ! -f build/app/CMakeCache.txt ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
echo "== Configuring build/app: the engine and the two programs"
cmake -S . -B build/app "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_BUILD_TESTS=OFF \
  -DVASKOR_BUILD_BENCH=OFF >/dev/null
echo "== Building VandrelVaskorConverter and VaskorBinConvert (a first build takes a few minutes)"
cmake --build build/app -j "$(nproc)" --target VandrelVaskorConverter VaskorBinConvert
echo "== Starting build/app/apps/datadir-converter/VandrelVaskorConverter"
exec build/app/apps/datadir-converter/VandrelVaskorConverter
