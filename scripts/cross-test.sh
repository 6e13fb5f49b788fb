#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross-built library tests under user-mode QEMU: scripts/cross-test.sh ARCH
# [CMAKE_OPTION...], ARCH one of aarch64, s390x (64-bit big-endian), i686
# (32-bit x86). Builds the library and its tests with Debian's cross
# compiler and GoogleTest from source, runs ctest through the emulator, then
# decodes tests/data/*.jpg and every frame of samples/hubble_pan.avi with the
# emulated example program and requires the bytes of the x86-64 build.
#   scripts/cross-test.sh aarch64                   # NEON kernels
#   scripts/cross-test.sh aarch64 -DMJFRAME_NEON=OFF
#   scripts/cross-test.sh i686 -DMJFRAME_SSE2=OFF
# ARCH is also the name of its preset in CMakePresets.json. Options after ARCH
# go to CMake after the preset and name the build folder, so the kernel
# choices build side by side: build/cross-aarch64, build/cross-aarch64-neon-off.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

arch=${1:-}
case "$arch" in
  aarch64) triple=aarch64-linux-gnu qemu=qemu-aarch64 debarch=arm64 multiarch=aarch64-linux-gnu ;;
  s390x) triple=s390x-linux-gnu qemu=qemu-s390x debarch=s390x multiarch=s390x-linux-gnu ;;
  i686) triple=i686-linux-gnu qemu=qemu-i386 debarch=i386 multiarch=i386-linux-gnu ;;
  *) echo "usage: $0 aarch64|s390x|i686 [CMAKE_OPTION...]" >&2; exit 2 ;;
esac
shift
options=("$@")

# libgtest-dev ships the GoogleTest sources the cross build compiles; ffmpeg
# cuts the sample clip into frames on the build machine.
install_missing cmake ninja-build g++ "g++-$triple" qemu-user-static libgtest-dev ffmpeg

suffix=""
for o in "${options[@]}"; do  # -DMJFRAME_NEON=OFF: -neon-off
  o=${o#-D}; o=${o#MJFRAME_}
  name=${o%%=*}; name=${name%%:*}
  suffix+="-${name,,}-${o#*=}"
done
suffix=${suffix,,}
build=build/cross-$arch${suffix//[^a-z0-9-]/}
jobs=$(nproc)

echo "== cross-test $arch ${options[*]:-} in $build"
mkdir -p "$build"

# libjpeg for the target, so that the tests comparing with it run there too:
# Debian's own libjpeg62-turbo-dev for that architecture, fetched by apt into
# a private folder (the machine's dpkg and its architectures stay as they
# are) and linked statically. Offline, those tests are left out by name.
sysroot=build/cross-sysroot/$debarch
fetch_target_libjpeg() {
  [ -f "$sysroot/usr/include/jconfig.h" ] && return 0
  local apt=$PWD/$sysroot/apt
  rm -rf "$sysroot"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  touch "$apt/status"
  local opts=(-qq -o "APT::Architecture=$debarch" -o "APT::Architectures::=$debarch"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
              -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update >/dev/null 2>&1 &&
    (cd "$apt" && apt-get "${opts[@]}" download "libjpeg62-turbo-dev:$debarch" \
                   "libjpeg62-turbo:$debarch" >/dev/null 2>&1) || return 1
  for deb in "$apt"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  cp "$sysroot/usr/include/$multiarch/jconfig.h" "$sysroot/usr/include/"
  rm -rf "$apt/lists"
}
jpeg_options=()
mkdir -p build/cross-sysroot
exec {lock}>"build/cross-sysroot/$debarch.lock"
flock "$lock"  # runs for one architecture side by side share the folder
if fetch_target_libjpeg; then
  library=$PWD/$sysroot/usr/lib/$multiarch/libjpeg.a
  jpeg_options=(-DJPEG_INCLUDE_DIR="$PWD/$sysroot/usr/include" -DJPEG_LIBRARY="$library"
                -DJPEG_LIBRARY_RELEASE="$library")
  echo "libjpeg for $debarch: $(ls "$sysroot"/apt/*-dev_*.deb | sed 's/.*dev_//;s/_.*//;s/%3a/:/')"
else
  echo "libjpeg for $debarch could not be fetched: the tests that call it are left out"
fi
flock -u "$lock"
cmake --preset "$arch" -B "$build" "${jpeg_options[@]}" "${options[@]}" \
      >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
# What the configure step left out, and why (libjpeg for the target, the tool).
grep -E 'left out|not built' "$build/configure.log" || true
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

# The kernels the build chose, as the library's objects record them.
kernels=$( (grep -o 'MJFRAME_USE_[A-Z0-9]*=1' "$build/build.ninja" || true) | sort -u | tr '\n' ' ')
echo "kernels: ${kernels:-scalar only}"

# Left out by name where the emulator cannot run them.
skip=()
if [ "$arch" = i686 ]; then
  # QEMU 7.2's qemu-i386 hangs in the first pthread_create of Debian 12's
  # i386 glibc (any program); the library starts no threads, and the
  # threaded tests (the concurrency test, the front ends' ordered decoder)
  # run natively, on aarch64 and on s390x.
  skip=("Concurrency\." "OrderedDecoder\.")
  echo "left out: Concurrency.*, OrderedDecoder.* (qemu-i386 hangs in pthread_create)"
fi
echo "== ctest under $qemu"
exclude=()
[ ${#skip[@]} -gt 0 ] && exclude=(-E "$(IFS='|'; echo "${skip[*]}")")
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${exclude[@]}" |
  tee "$build/ctest.log"

# Whole output buffers against the x86-64 build's, through the public API.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$build/x86-64-reference  # one per run: runs may go side by side
cmake --preset release -B "$ref" -DMJFRAME_BUILD_TOOLS=OFF -DMJFRAME_BUILD_BENCH=OFF \
      -DMJFRAME_BUILD_GSTREAMER=OFF -DMJFRAME_BUILD_PYTHON=OFF >/dev/null
cmake --build "$ref" --target mjframe_static >/dev/null
example() {  # $1: compiler prefix, $2: build folder, $3: output
  "${1}gcc" -std=c11 -c examples/decode_to_i420.c -Iinclude -I"$2/include" -o "$3.o"
  "${1}g++" "$3.o" "$2/libmjframe.a" -o "$3"
}
example "" "$ref" "$work/native"
example "$triple-" "$build" "$work/cross"
emulator=$(command -v "$qemu-static" || command -v "$qemu")
mkdir "$work/frames"
ffmpeg -v error -i samples/hubble_pan.avi -c:v copy -f image2 "$work/frames/hubble_%03d.jpg"
count=0
: >"$work/all.yuv"
for jpg in tests/data/*.jpg "$work"/frames/*.jpg; do
  "$work/native" "$jpg" "$work/native.yuv" >/dev/null
  "$emulator" -L "/usr/$triple" "$work/cross" "$jpg" "$work/cross.yuv" >/dev/null
  cmp -s "$work/native.yuv" "$work/cross.yuv" ||
    { echo "cross-test $arch: $(basename "$jpg") decodes to other bytes than on x86-64" >&2; exit 1; }
  cat "$work/cross.yuv" >>"$work/all.yuv"
  count=$((count + 1))
done
sha=$(for jpg in tests/data/*.jpg; do
  "$emulator" -L "/usr/$triple" "$work/cross" "$jpg" "$work/cross.yuv" >/dev/null
  echo "$(basename "$jpg") $(sha256sum <"$work/cross.yuv" | cut -c1-16)"
done | tr '\n' ' ')
echo "decoded frames identical to x86-64: $count ($sha...; all $count buffers" \
     "$(sha256sum <"$work/all.yuv" | cut -c1-16)...)"
