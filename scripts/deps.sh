# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the scripts: installs the Debian packages a job needs when
# missing, by group (ensure_packages GROUP...) or by name (install_missing).
# Recommended packages stay out, so that a job works on a system that never
# installs them: whatever a job runs is named here or where it is used.
#
# The package lists are fetched at most once per command: scripts/test.sh
# exports MJFRAME_APT_STAMP, a file that the first update writes, so that its
# checks see the lists are fresh; a script run on its own updates once itself.
apt_updated=0
install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ $apt_updated -eq 0 ] && ! [ -s "${MJFRAME_APT_STAMP:-/nonexistent}" ]; then
    $sudo apt-get update -qq
    [ -z "${MJFRAME_APT_STAMP:-}" ] || date >"$MJFRAME_APT_STAMP"
  fi
  apt_updated=1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
ensure_packages() {
  local group
  for group in "$@"; do
    case "$group" in
      # The library and the command-line tool (CLI11 and libpng, or the tool
      # is not configured).
      tool) install_missing cmake ninja-build g++ libcli11-dev libpng-dev ;;
      # The test suite: GoogleTest, libjpeg for the reference decodes, FFmpeg
      # for the clips the tests cut and read back.
      tests) ensure_packages tool
             install_missing pkg-config libgtest-dev libjpeg62-turbo-dev ffmpeg
             # The encoders whose settings a refusal names, tried by the
             # tool's tests (cjpeg and jpegtran, ImageMagick).
             install_missing libjpeg-turbo-progs imagemagick ;;
      # The GStreamer element, its tests and the pipelines that run it.
      gstreamer) install_missing pkg-config libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev \
                   gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good ;;
      # The Python module and its tests (Debian's python3; Dask for the
      # archive example, Pillow to make test frames).
      python) install_missing python3-dev python3-numpy pybind11-dev python3-pytest python3-pil \
                python3-distributed ;;
      # Every component of the default preset: what scripts/test.sh builds.
      build) ensure_packages tests gstreamer python ;;
      # The benchmark's peers: without their -dev packages the benchmark
      # leaves them out and compares the library with itself.
      peers) install_missing pkg-config libturbojpeg0-dev libyuv-dev libavcodec-dev libavutil-dev ;;
      # Installing and packaging: CPack's DEB generator runs file(1) on every
      # binary, dpkg-shlibdeps for the dependencies; make for the example.
      package) install_missing make binutils dpkg-dev file ;;
      # The fuzz targets: clang with libFuzzer and its runtimes, llvm's tools,
      # cjpeg and Python to make the seeds.
      fuzz) install_missing clang libclang-rt-14-dev llvm libjpeg-turbo-progs python3 ;;
      # The cross builds and the emulated processors.
      cross) install_missing g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user-static ;;
      *) echo "deps.sh: no package group '$group'" >&2; return 1 ;;
    esac
  done
}
