#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [cmake arguments...]
# NODEWARD_TARGETS, when set, limits the build to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for target in ${NODEWARD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
