#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) and runs each
# for SECONDS, on all cores, in name order. Corpora grow in
# $FUZZ_BUILD_DIR/corpus/<target> from run to run; crashers land in
# $FUZZ_BUILD_DIR/artifacts/<target>. Exits nonzero on any finding.
#
#   fuzz/run.sh SECONDS [TARGET...]
#   FUZZ_BUILD_DIR (default build/fuzz), FUZZ_JOBS (default: all cores),
#   FUZZ_CMAKE_ARGS (extra configure options, e.g. -DMJFRAME_SIMD=OFF for the
#   scalar kernels; use a separate FUZZ_BUILD_DIR for them)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMJFRAME_FUZZ=ON -DMJFRAME_WERROR=ON \
      -DMJFRAME_BUILD_TESTS=OFF -DMJFRAME_BUILD_BENCH=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Listed once: grep -q on ninja's output would end the pipe early, and
  # pipefail would count that as a missing target.
  available=$(ninja -C "$build" -t targets all)
  for t in fuzz_decode fuzz_extract fuzz_container; do
    grep -q "^$t:" <<<"$available" && targets+=("$t")
  done
fi
ninja -C "$build" "${targets[@]}" >/dev/null

# Rebuilt every run: cheap, and it picks up new files in fuzz/regressions.
rm -rf "$build/seeds"
fuzz/make_seeds.sh "$build/seeds" >/dev/null 2>&1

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
    fuzz_decode) seeds=$build/seeds/decode; opts=(-dict=fuzz/jpeg.dict -max_len=16384) ;;
    fuzz_extract) seeds=$build/seeds/extract; opts=(-dict=fuzz/jpeg.dict -max_len=16384) ;;
    fuzz_container) seeds=$build/seeds/container; opts=(-max_len=65536) ;;
    *) seeds=""; opts=() ;;
  esac
  [ -n "$seeds" ] && mkdir -p "$seeds"
  set +e
  "$build/fuzz/$t" "${opts[@]}" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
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
          -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "$t: $execs executions in ${seconds}s on $jobs jobs, corpus $(ls "$corpus" | wc -l)," \
       "findings $found (exit $rc)"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    tail -40 "$log" >&2
  fi
done
echo "total: $total executions"
exit $status
