#!/usr/bin/env bash
# Checks that every include looks down the floors, installs what is needed, builds everything twice
# (plain, and with AddressSanitizer and UBSan) and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every include looks down the floors, before anything is built on them.
bash scripts/check-layers.sh
bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Line tables are all a sanitizer's report needs: full debug information costs more to compile and link.
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVASKOR_SANITIZE=ON \
  -DVASKOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs"
cmake --build build/sanitize -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (release build)"
ctest --test-dir build/release -j "$jobs" --output-on-failure || status=1
echo "== tests (AddressSanitizer and UBSan build)"
ctest --test-dir build/sanitize -j "$jobs" --output-on-failure || status=1
exit $status
