#!/usr/bin/env bash
# The main job on the sample that ships with the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages build
install_missing libcli11-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMJFRAME_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target mjframe_tool
build/release/tools/mjframe info tests/data/*.jpg
