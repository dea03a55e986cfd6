#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs the whole test suite, then runs
# it once more in an AddressSanitizer + UndefinedBehaviorSanitizer build, and compiles the
# Windows-only sources with MinGW-w64. A test that fails is run once more before the run
# fails: several tests time real processes on a small shared machine; a second failure counts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(( $(nproc) * 2 ))
scripts/build.sh build -DNODEWARD_WERROR=ON
(cd build && ctest --output-on-failure --timeout 300 -j "$jobs" --repeat until-pass:2)

scripts/build.sh build-asan -DNODEWARD_WERROR=ON -DNODEWARD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DNODEWARD_BUILD_BENCHMARKS=OFF
(cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs" -LE no_sanitizer --repeat until-pass:2)

cmake --build build --target windows_check
