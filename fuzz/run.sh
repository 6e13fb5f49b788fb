#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the fuzz targets with clang and libFuzzer, replays the seed corpus
# (committed seeds, generated seeds, every regression file, and the corpus
# grown so far) through each, then fuzzes each for SECONDS on all cores, in
# name order. Corpora grow in $FUZZ_BUILD_DIR/corpus/<target>; crashers land
# in $FUZZ_BUILD_DIR/artifacts/<target>. Exits nonzero on any finding: crash,
# leak, sanitizer report, contract breach, a unit slower than the timeout or
# out of memory. Prints the executions per target.
#
#   fuzz/run.sh SECONDS [TARGET...]    SECONDS 0: replay only
#   FUZZ_SANITIZER  address (ASan + UBSan, the default) or memory (MSan;
#                   fuzz_container is not built there)
#   FUZZ_BUILD_DIR  default build/fuzz, or build/fuzz-msan for MSan
#   FUZZ_JOBS       default: all cores
#   FUZZ_TIMEOUT    seconds a unit may take, default 3 (the frame targets cap
#                   their output at 4 MB and their input at 16 KB, so a unit
#                   near that is already slow)
#   FUZZ_CMAKE_ARGS extra configure options, e.g. -DMJFRAME_SSE2=OFF for the
#                   scalar kernels; use a separate FUZZ_BUILD_DIR for them
#
# For a long run on a maintainer's machine, e.g. an hour per target under
# each sanitizer:
#   fuzz/run.sh 3600 && FUZZ_SANITIZER=memory fuzz/run.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
sanitizer=${FUZZ_SANITIZER:-address}
case $sanitizer in
  address) build=${FUZZ_BUILD_DIR:-build/fuzz} ;;
  memory) build=${FUZZ_BUILD_DIR:-build/fuzz-msan} ;;
  *) echo "FUZZ_SANITIZER must be address or memory" >&2; exit 2 ;;
esac
jobs=${FUZZ_JOBS:-$(nproc)}
timeout=${FUZZ_TIMEOUT:-3}

# The presets fuzz (ASan + UBSan) and msan hold the configuration.
preset=fuzz
[ "$sanitizer" = memory ] && preset=msan
# shellcheck disable=SC2086  # FUZZ_CMAKE_ARGS is a list of options
cmake --preset $preset -B "$build" ${FUZZ_CMAKE_ARGS:-} >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Listed once: grep -q on ninja's output would end the pipe early, and
  # pipefail would count that as a missing target.
  available=$(ninja -C "$build" -t targets all)
  for t in fuzz_contract fuzz_decode fuzz_extract fuzz_container; do
    grep -q "^$t:" <<<"$available" && targets+=("$t")
  done
fi
ninja -C "$build" "${targets[@]}" >/dev/null

# Rebuilt every run: cheap, and it picks up new files in fuzz/regressions.
rm -rf "$build/seeds"
fuzz/make_seeds.sh "$build/seeds" >/dev/null 2>&1

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export MSAN_OPTIONS=${MSAN_OPTIONS:-abort_on_error=1:print_stats=0}
status=0
total=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  log=$build/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  stamp=$build/logs/$t.start
  touch "$stamp"
  case $t in
    fuzz_decode|fuzz_contract) seeds=$build/seeds/decode; opts=(-dict=fuzz/jpeg.dict -max_len=16384) ;;
    fuzz_extract) seeds=$build/seeds/extract; opts=(-dict=fuzz/jpeg.dict -max_len=16384) ;;
    fuzz_container) seeds=$build/seeds/container; opts=(-max_len=65536) ;;
    *) seeds=""; opts=() ;;
  esac
  [ -n "$seeds" ] && mkdir -p "$seeds"

  # The replay: every seed whole (no length cap), large frames decoded too.
  # seeds/ already holds the regression files.
  set +e
  replay_start=$SECONDS
  FUZZ_MAX_OUTPUT_MB=8 "$build/fuzz/$t" -runs=0 -timeout=$((timeout * 4)) -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" ${seeds:+"$seeds"} "$corpus" >"$log.replay" 2>&1
  rc=$?
  set -e
  replayed=$(grep -oE '^#[0-9]+' "$log.replay" | tail -1 | tr -dc '0-9')
  echo "$t ($sanitizer): replayed ${replayed:-0} inputs in $((SECONDS - replay_start)) s (exit $rc)"
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -40 "$log.replay" >&2
    continue
  fi
  [ "$seconds" -gt 0 ] || continue

  set +e
  "$build/fuzz/$t" "${opts[@]}" -fork="$jobs" -max_total_time="$seconds" -timeout="$timeout" \
      -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1
  rc=$?
  set -e
  # Fork mode reports "#<executions>: cov: ..." lines; the last is the total.
  execs=$(grep -oE '^#[0-9]+: cov' "$log" | tail -1 | tr -dc '0-9')
  execs=${execs:-0}
  total=$((total + execs))
  # Findings of this run only; older ones stay for inspection.
  found=$(find "$artifacts" -type f -newer "$stamp" \( -name 'crash-*' -o -name 'leak-*' \
          -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  echo "$t ($sanitizer): $execs executions in ${seconds}s on $jobs jobs" \
       "($((execs / seconds)) per second), corpus $(ls "$corpus" | wc -l), findings $found (exit $rc)"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    tail -40 "$log" >&2
  fi
done
echo "total ($sanitizer): $total executions"
exit $status
