#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Python module packaging and benchmark: pip installs ./python offline (into a
# folder, and into a virtual environment over Debian's packages) with Debian's
# python3, the installed module decodes the sample clip, and
# bench/python_bench.py makes a smoke run beside Pillow and OpenCV.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
install_missing cmake ninja-build g++ python3-dev python3-numpy pybind11-dev \
  python3-pip python3-setuptools python3-wheel python3-venv python3-pil python3-opencv

fail() { echo "35-python: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work" python/build python/mjframe.egg-info' EXIT
clip=$PWD/samples/hubble_pan.avi
check='
import sys, mjframe
frames = list(mjframe.frames(sys.argv[1]))
y, u, v = mjframe.decode(frames[0].data)
assert len(frames) == 100 and y.shape == (360, 640), (len(frames), y.shape)
print("mjframe from", mjframe.__file__, ":", len(frames), "frames")
'

# No index is reachable: pip must build from the tree with what is installed.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
/usr/bin/python3 -m pip install -q --no-build-isolation --no-deps --target "$work/target" ./python \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install --target failed"; }
(cd "$work" && PYTHONPATH="$work/target" /usr/bin/python3 -c "$check" "$clip") ||
  fail "the module pip installed in a folder does not work"

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-build-isolation ./python >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; fail "pip install into a virtual environment failed"; }
(cd "$work" && "$work/venv/bin/python" -c "$check" "$clip") ||
  fail "the module pip installed in a virtual environment does not work"

PYTHONPATH="$work/target" /usr/bin/python3 bench/python_bench.py --quick >"$work/bench.log" 2>&1 ||
  { cat "$work/bench.log"; fail "python_bench.py failed"; }
grep -q "×pillow" "$work/bench.log" && grep -q "×cv2" "$work/bench.log" ||
  { cat "$work/bench.log"; fail "python_bench.py left out Pillow or OpenCV"; }
tail -n 4 "$work/bench.log"
