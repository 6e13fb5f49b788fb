#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The default x86-64 build on a processor without AVX2: the library's tests
# and the tool run under qemu-x86_64 emulating a baseline x86-64 processor
# (-cpu qemu64: SSE2, no AVX), so that any AVX2 instruction outside the
# run-time choice faults, and the checker must report the AVX2 variants as
# absent. The tool's decode of the sample must be the bytes of the native run,
# which takes the AVX2 kernels where this machine has them; so must its PNG
# of a frame, through the RGB converter's own run-time choice.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build
[ "$(uname -m)" = x86_64 ] || { echo "72-without-avx2: not an x86-64 machine, skipped"; exit 0; }
install_missing qemu-user-static

fail() { echo "72-without-avx2: $*" >&2; exit 1; }

dir=build/default
[ -f "$dir/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$dir" --target checkasm golden_frames_test decode_frame_test fast_path_test \
  huffman_loops_reference_test robustness_regressions_test mjframe_tool >/dev/null
cpu=(qemu-x86_64-static -cpu qemu64)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The checker takes longest under emulation: beside the rest, and only the
# family that has AVX2 variants.
"${cpu[@]}" "$dir/tests/checkasm" --family idct > "$work/checkasm.log" 2>&1 &
checker=$!
"${cpu[@]}" "$dir/tests/checkasm" --family rgb_row > "$work/checkasm_rgb.log" 2>&1 &
rgb_checker=$!
for t in golden_frames_test decode_frame_test fast_path_test huffman_loops_reference_test \
         robustness_regressions_test; do
  "${cpu[@]}" "$dir/tests/$t" --gtest_brief=1 > "$work/$t.log" 2>&1 || { cat "$work/$t.log"; fail "$t failed"; }
done
"${cpu[@]}" "$dir/tools/mjframe" -q -j 1 decode samples/hubble_pan.avi -o "$work/emulated.yuv" -f yuv \
  || fail "the tool failed"
"$dir/tools/mjframe" -q -j 1 decode samples/hubble_pan.avi -o "$work/native.yuv" -f yuv
cmp -s "$work/emulated.yuv" "$work/native.yuv" || fail "the sample decodes to other bytes without AVX2"
"${cpu[@]}" "$dir/tools/mjframe" -q decode tests/data/sample_420_odd_restart.jpg -o "$work/emulated.png" \
  || fail "the tool failed on PNG"
"$dir/tools/mjframe" -q decode tests/data/sample_420_odd_restart.jpg -o "$work/native.png"
cmp -s "$work/emulated.png" "$work/native.png" || fail "the PNG differs without AVX2"
wait "$checker" || { cat "$work/checkasm.log"; fail "the checker failed"; }
grep -q "idct pair/avx2" "$work/checkasm.log" || { cat "$work/checkasm.log"; fail "the checker ran AVX2 variants without AVX2"; }
wait "$rgb_checker" || { cat "$work/checkasm_rgb.log"; fail "the checker failed on the RGB rows"; }
grep -q "rgb_row/avx2" "$work/checkasm_rgb.log" || { cat "$work/checkasm_rgb.log"; fail "the checker ran the AVX2 RGB row without AVX2"; }
echo "72-without-avx2: tests, the checker and the sample pass on an emulated processor without AVX2"
