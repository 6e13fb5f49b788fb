#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds and runs the whole test suite, with the vector kernels on and off,
# then every extra check in scripts/ci.d/ (in name order), and ends with a
# summary of what passed. Installs what a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages build

jobs=$(nproc)
start=$SECONDS
passed=()
# Vectors on (SSE2 with AVX2 where the processor has it): everything (the
# ci.d checks reuse this build for the tool, the install and the benchmark).
# SSE2 only, and vectors off: the library and its tests only, since the tool
# and the benchmark do not choose kernels of their own.
for simd in ON SSE2-ONLY OFF; do
  dir=build/test-simd-$simd
  parts=(-DMJFRAME_SIMD=ON)
  case $simd in
    SSE2-ONLY) parts=(-DMJFRAME_SIMD=ON -DMJFRAME_AVX2=OFF -DMJFRAME_BUILD_TOOLS=OFF -DMJFRAME_BUILD_BENCH=OFF) ;;
    OFF) parts=(-DMJFRAME_SIMD=OFF -DMJFRAME_BUILD_TOOLS=OFF -DMJFRAME_BUILD_BENCH=OFF) ;;
  esac
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMJFRAME_WERROR=ON \
        "${parts[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests, vector kernels $simd"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$dir/ctest.log"
  passed+=("tests, vector kernels $simd: $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log") tests")
done

# Only the two entry points leave the shared library.
exported=$(nm -D --defined-only build/test-simd-ON/libmjframe.so | awk '{print $3}' | sort | tr '\n' ' ')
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
