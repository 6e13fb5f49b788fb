#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross builds under user-mode QEMU: the library tests and the decoded frames
# on aarch64 (NEON kernels and scalar only), s390x (big-endian) and i686
# (32-bit, SSE2 and scalar only), each against the x86-64 bytes.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages cross

# The five runs go side by side: under QEMU a few long single-threaded
# tests set each run's time, so together they keep the cores busy.
runs=("aarch64" "aarch64 -DMJFRAME_NEON=OFF" "s390x" "i686" "i686 -DMJFRAME_SSE2=OFF")
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
for i in "${!runs[@]}"; do
  # shellcheck disable=SC2086  # a run is ARCH then CMake options
  (rc=0; scripts/cross-test.sh ${runs[$i]} >"$logs/$i.log" 2>&1 || rc=$?; echo $rc >"$logs/$i.rc") &
done
wait
failed=0
for i in "${!runs[@]}"; do
  if [ "$(cat "$logs/$i.rc")" = 0 ]; then
    echo "== cross ${runs[$i]}: passed"
    grep -E '^(kernels:|libjpeg for)|left out|tests passed|identical to x86-64' "$logs/$i.log"
  else
    echo "== cross ${runs[$i]}: FAILED"
    cat "$logs/$i.log"
    failed=1
  fi
done
exit $failed
