#!/usr/bin/env bash
# Installs the dependencies, checks the formatting, builds everything and runs every test: once
# in a normal build and once with AddressSanitizer and UndefinedBehaviorSanitizer. Run as root
# on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "== format"
bash scripts/check-format.sh

jobs="${JOBS:-$(nproc)}"
# Compiler cache keys relative to the checkout, so that a fresh clone elsewhere reuses them.
export CCACHE_BASEDIR="$PWD"

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTU_BENCH=ON
ninja -C build -j"$jobs" all bench
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
    -DVANTU_SANITIZE=ON -DVANTU_BENCH=OFF
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
