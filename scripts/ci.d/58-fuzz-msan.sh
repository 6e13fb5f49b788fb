#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The frame fuzz targets under MemorySanitizer (library and targets built
# with -fsanitize=memory and origin tracking): the seed corpus and every
# regression file replayed, then a short run (FUZZ_MSAN_SECONDS each,
# default 20) on all cores. MSan needs all code on the checked path
# instrumented; the library uses only header templates of the C++ library,
# and Debian ships no MSan-built libc++, so fuzz_container (the tool's
# readers, which call into the compiled libstdc++) runs under ASan only.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build fuzz
start=$SECONDS
FUZZ_SANITIZER=memory FUZZ_BUILD_DIR=build/ci-fuzz-msan fuzz/run.sh "${FUZZ_MSAN_SECONDS:-20}" \
  fuzz_contract fuzz_decode fuzz_extract
echo "58-fuzz-msan: no findings in $((SECONDS - start)) s"
