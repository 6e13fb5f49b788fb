#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# every finding fatal (-fno-sanitize-recover). _GLIBCXX_ASSERTIONS adds bounds
# checks to std::array indexing, which ASan cannot see inside a record; the
# library's own assertions stay on too.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build
install_missing libasan8 libubsan1
start=$SECONDS

# The asan preset (build/asan) holds the flags; its test preset sets
# ASAN_OPTIONS and UBSAN_OPTIONS.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)"
echo "50-sanitizers: test suite clean under ASan and UBSan in $((SECONDS - start)) s"
