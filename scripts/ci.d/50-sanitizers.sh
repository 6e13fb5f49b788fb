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
install_missing libasan8 libubsan1 libpng-dev
start=$SECONDS

build=build/ci-sanitizers
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DMJFRAME_WERROR=ON -DMJFRAME_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
      -DCMAKE_CXX_FLAGS="$san -D_GLIBCXX_ASSERTIONS" -DCMAKE_C_FLAGS="$san" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
echo "50-sanitizers: test suite clean under ASan and UBSan in $((SECONDS - start)) s"
