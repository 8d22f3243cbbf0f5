#!/usr/bin/env bash
# Checks that every include looks down the floors, installs what is needed, builds everything (plain) and
# the test programs again with AddressSanitizer and UBSan, and runs every test in both builds: each test
# in a process of its own in the plain build, each suite in one in the sanitized build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every include looks down the floors, before anything is built on them.
bash scripts/check-layers.sh
echo "== Installing the Debian packages the build needs (scripts/install-deps.sh)"
bash scripts/install-deps.sh

jobs=$(nproc)
# Ninja schedules the whole build as one graph; a folder already configured keeps its generator.
generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null; then echo "-GNinja"; fi
}
echo "== Configuring build/release and build/sanitize"
cmake -S . -B build/release $(generator build/release) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Line tables are all a sanitizer's report needs: full debug information costs more to compile and link.
# Each suite runs in one process there: starting a sanitized test program and its leak check at the end
# cost about half a second of processor time, which per test made about half of the sanitized run.
cmake -S . -B build/sanitize $(generator build/sanitize) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVASKOR_SANITIZE=ON -DVASKOR_BUILD_BENCH=OFF -DVASKOR_TEST_SUITE_PROCESSES=ON >/dev/null
echo "== Building build/release: the engine, the programs, the examples, the benchmarks and the tests"
cmake --build build/release -j "$jobs"
echo "== Building build/sanitize: the programs the tests run"
cmake --build build/sanitize -j "$jobs" --target vaskor_test_programs

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (release build)"
ctest --test-dir build/release -j "$jobs" --output-on-failure || status=1
echo "== tests (AddressSanitizer and UBSan build)"
ctest --test-dir build/sanitize -j "$jobs" --output-on-failure || status=1
exit $status
