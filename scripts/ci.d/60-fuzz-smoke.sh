#!/usr/bin/env bash
# A short run of every fuzz target (FUZZ_SMOKE_SECONDS each, default 60) from
# the seed corpora, on all cores; any crash, leak, timeout or out-of-memory
# fails the job. The corpus found so far is replayed first, so a finding
# that is already known fails at once.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build
install_missing clang libclang-rt-14-dev llvm libjpeg-turbo-progs python3 libpng-dev
start=$SECONDS
# Named, so that a target that cannot be built fails the job.
FUZZ_BUILD_DIR=build/ci-fuzz fuzz/run.sh "${FUZZ_SMOKE_SECONDS:-60}" fuzz_decode fuzz_extract fuzz_container
echo "60-fuzz-smoke: no findings in $((SECONDS - start)) s"
