#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds and runs the whole test suite in the three kernel configurations of
# CMakePresets.json (vectors on, SSE2 only, scalar), then every extra check
# in scripts/ci.d/ (in name order), and ends with a summary of what passed.
# Installs what a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
# The package lists are fetched once for the whole run (see scripts/deps.sh).
MJFRAME_APT_STAMP=$(mktemp)
export MJFRAME_APT_STAMP
trap 'rm -f "$MJFRAME_APT_STAMP"' EXIT
# The benchmark's peers before the first configure: the default build finds
# them then, and the benchmark smoke run compares against them.
ensure_packages build peers

jobs=$(nproc)
start=$SECONDS
passed=()
# Vectors on (preset default: SSE2 with AVX2 where the processor has it):
# everything (the ci.d checks reuse this build, build/default, for the tool,
# the install and the benchmark). SSE2 only and scalar (presets sse2-only and
# scalar): the library and its tests only, since the tool and the benchmark
# do not choose kernels of their own.
for preset in default sse2-only scalar; do
  extra=()
  [ $preset = default ] || extra=(-DMJFRAME_BUILD_TOOLS=OFF -DMJFRAME_BUILD_BENCH=OFF)
  cmake --preset $preset "${extra[@]}" >/dev/null
  cmake --build --preset $preset -j "$jobs"
  echo "== tests, preset $preset"
  ctest --preset $preset -j "$jobs" | tee "build/$preset/ctest.log"
  passed+=("tests, preset $preset: $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "build/$preset/ctest.log") tests")
done

# Only the two entry points leave the shared library.
exported=$(nm -D --defined-only build/default/libmjframe.so | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$exported" != "decode_frame get_frame_properties " ]; then
  echo "unexpected exports: $exported" >&2
  exit 1
fi
echo "exports: $exported"
passed+=("exports: $exported")

for check in scripts/ci.d/*.sh; do
  [ -e "$check" ] || continue
  echo "== $check"
  began=$SECONDS
  bash "$check"
  # What the check covers: its first comment line, up to the first clause.
  passed+=("$(basename "$check") ($((SECONDS - began)) s): $(awk 'NR > 1 && /^# / && !/SPDX-License-Identifier/ { sub(/^# /, ""); sub(/ *[:,(].*/, ""); print; exit }' "$check")")
done

echo "== passed, in $((SECONDS - start)) s"
printf '  %s\n' "${passed[@]}"
