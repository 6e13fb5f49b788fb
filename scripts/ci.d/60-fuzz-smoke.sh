#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every fuzz target under ASan + UBSan: the seed corpus and every regression
# file replayed, then a short run (FUZZ_SMOKE_SECONDS each, default 45) on
# all cores. Any crash, leak, contract breach, unit slower than the timeout
# or out-of-memory fails the job. The MSan run is 58-fuzz-msan.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build fuzz
start=$SECONDS
# Named, so that a target that cannot be built fails the job.
FUZZ_BUILD_DIR=build/ci-fuzz fuzz/run.sh "${FUZZ_SMOKE_SECONDS:-45}" \
  fuzz_contract fuzz_decode fuzz_extract fuzz_container
echo "60-fuzz-smoke: no findings in $((SECONDS - start)) s"
