#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Line coverage of src/ (and media/input/ for the container target) reached by the
# fuzz corpora: builds the targets as plain replayers with clang's source
# coverage, replays $FUZZ_BUILD_DIR/corpus/<target> plus the seeds, and
# prints llvm-cov's report per file.
#
#   fuzz/coverage.sh         FUZZ_BUILD_DIR (default build/fuzz) holds the corpora
#   COVERAGE_BUILD_DIR (default build/fuzz-coverage), FUZZ_CMAKE_ARGS as for run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_build=${FUZZ_BUILD_DIR:-build/fuzz}
build=${COVERAGE_BUILD_DIR:-build/fuzz-coverage}
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)

# The fuzz preset's clang build, as plain replayers with coverage instead.
# shellcheck disable=SC2086  # FUZZ_CMAKE_ARGS is a list of options
cmake --preset fuzz -B "$build" -DMJFRAME_FUZZ=OFF -DMJFRAME_FUZZ_COVERAGE=ON \
      ${FUZZ_CMAKE_ARGS:-} >/dev/null
targets=()
available=$(ninja -C "$build" -t targets all)
for t in fuzz_decode fuzz_extract fuzz_container; do
  grep -q "^$t:" <<<"$available" && targets+=("$t")
done
ninja -C "$build" "${targets[@]}" >/dev/null
[ -d "$fuzz_build/seeds/decode" ] || fuzz/make_seeds.sh "$fuzz_build/seeds" >/dev/null 2>&1

rm -rf "$build/profiles"
mkdir -p "$build/profiles"
objects=()
for t in "${targets[@]}"; do
  seeds=$fuzz_build/seeds/${t#fuzz_}
  dirs=()
  for d in "$fuzz_build/corpus/$t" "$seeds"; do [ -d "$d" ] && dirs+=("$d"); done
  LLVM_PROFILE_FILE="$build/profiles/$t.profraw" "$build/fuzz/$t" "${dirs[@]}"
  objects+=(-object "$build/fuzz/$t")
done
"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/profiles/all.profdata"
# The first -object is given without the flag.
"$cov" report "${objects[@]:1}" -instr-profile="$build/profiles/all.profdata" \
       "$PWD/src" "$PWD/media/input"
