#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole project built with Debian's clang, warnings fatal: library, tool,
# tests, GStreamer element, Python module and benchmark, as distributions and
# users who prefer clang build it; then the test suite of that build. The
# other jobs build with GCC (the sanitizer and fuzz jobs with clang, but only
# in parts).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
# The benchmark with its peers, as the default build has it.
ensure_packages build peers
install_missing clang
start=$SECONDS

build=build/clang
cmake --preset clang >/dev/null
# Every component must be in: a missing dependency would leave one out quietly.
# Listed once: grep -q would end the pipe early, and the SIGPIPE of the
# listing would fail the check under pipefail.
available=$(cmake --build "$build" --target help)
for target in mjframe mjframe_tool tool_cli_test gstmjframe mjframe_python mjframe_bench; do
  grep -q "^$target:" <<<"$available" ||
    { echo "52-clang: target $target is not configured" >&2; exit 1; }
done
cmake --build --preset clang -j "$(nproc)"
built=$((SECONDS - start))
ctest --preset clang -j "$(nproc)"
echo "52-clang: $(clang++ --version | head -1): built in $built s, tests passed in $((SECONDS - start - built)) s"
