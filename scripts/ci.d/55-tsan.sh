#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# ThreadSanitizer on the concurrency test (many threads decoding at once must
# share nothing mutable) and on the tool's threaded pipeline.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build
install_missing libtsan2
start=$SECONDS

build=build/tsan
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target concurrency_test tool_pipeline_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/tests/concurrency_test"
"$build/tests/tool_pipeline_test"
echo "55-tsan: concurrency and pipeline tests clean under ThreadSanitizer in $((SECONDS - start)) s"
