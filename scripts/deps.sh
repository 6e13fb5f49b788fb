# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the scripts: installs the Debian packages a job needs when missing.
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
  if [ $apt_updated -eq 0 ]; then $sudo apt-get update -qq; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
ensure_packages() {
  case "$1" in
    build) install_missing cmake ninja-build g++ pkg-config libgtest-dev libjpeg62-turbo-dev libcli11-dev libpng-dev ffmpeg \
      libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
      gstreamer1.0-plugins-base gstreamer1.0-plugins-good
             # The encoders whose settings a refusal names, tried by the tool's tests.
             install_missing libjpeg-turbo-progs imagemagick
             # The Python module and its tests (Debian's python3; Dask for the archive example).
             install_missing python3-dev python3-numpy pybind11-dev python3-pytest python3-pil python3-distributed ;;
  esac
}
