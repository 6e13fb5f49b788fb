#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Python set-up as doc/python.md writes it: every sh block of the Python
# sections of doc/*.md (and of README.md, if any) runs as written, each in a
# fresh copy of the checkout and all at once, with Debian's packages from
# their apt-get lines installed first; every module they made decodes the
# sample clip, the python blocks run against one, and bench/python_bench.py
# makes a smoke run beside Pillow and OpenCV, and one of RGB beside them,
# torchvision and PyAV.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
# The benchmark's peers; the modules' own packages are the documentation's.
install_missing python3-pil python3-opencv python3-torchvision python3-av

fail() { echo "35-python: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$PWD/samples/hubble_pan.avi
check='
import sys, mjframe
frames = list(mjframe.frames(sys.argv[1]))
y, u, v = mjframe.decode(frames[0].data)
assert len(frames) == 100 and y.shape == (360, 640), (len(frames), y.shape)
print("mjframe from", mjframe.__file__, ":", len(frames), "frames")
'

# The blocks, one file each; a section runs from a heading that names
# Python to the next heading of its level or above.
mkdir "$work/blocks"
docs=(README.md)
for f in doc/*.md; do [ -e "$f" ] && docs+=("$f"); done
awk -v out="$work/blocks" '
  FNR == 1 { section = 0; fence = 0 }
  /^```/ {
    if (fence) { fence = 0; if (file != "") close(file); file = ""; next }
    fence = 1
    if (section && $0 == "```sh") file = sprintf("%s/%02d.sh", out, ++n)
    if (section && $0 == "```python") file = sprintf("%s/%02d.py", out, ++n)
    next
  }
  fence { if (file != "") print > file; next }
  /^#+ / {
    level = index($0, " ") - 1
    if (section && level <= section) section = 0
    if (!section && /Python/) section = level
  }
' "${docs[@]}"
shopt -s nullglob
shell_blocks=("$work"/blocks/*.sh)
python_blocks=("$work"/blocks/*.py)
[ ${#shell_blocks[@]} -ge 2 ] || fail "${#shell_blocks[@]} sh blocks in the Python sections of ${docs[*]}"

# apt-get lines go through the scripts' installer (no sudo needed as root);
# the rest of each block runs as it stands.
runnable=()
for b in "${shell_blocks[@]}"; do
  sed -i -e ':a' -e '/\\$/N; s/\\\n//; ta' "$b"
  read -r -a packages <<<"$(sed -n 's/^\(sudo \)\{0,1\}apt-get install //p' "$b" | sed 's/#.*//' |
                           tr ' ' '\n' | grep -v '^-' | tr '\n' ' ')"
  [ ${#packages[@]} -eq 0 ] || install_missing "${packages[@]}"
  sed -i '/^\(sudo \)\{0,1\}apt-get /d' "$b"
  grep -q '[^[:space:]]' "$b" && runnable+=("$b")
done
[ ${#runnable[@]} -ge 2 ] || fail "only ${#runnable[@]} sh blocks to run besides apt-get"

# A fresh copy of the checkout per block: what is tracked or new, as it is now.
copy_checkout() {
  mkdir -p "$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar --null -T - -cf - | tar -xf - -C "$1"
  else
    tar --exclude=./build -cf - . | tar -xf - -C "$1"
  fi
}
# No index is reachable: pip must build from the tree with what is installed.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
pids=()
for b in "${runnable[@]}"; do
  dir=$work/copy-$(basename "$b" .sh)
  copy_checkout "$dir"
  (cd "$dir" && bash -e -o pipefail "$b") >"$b.log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { cat "${runnable[$i]}" "${runnable[$i]}.log"; fail "a documentation block failed (above)"; }
done

# Every block made a module, and each decodes the sample.
modules=()
for b in "${runnable[@]}"; do
  dir=$work/copy-$(basename "$b" .sh)
  made=0
  if [ -x "$dir/env/bin/python" ]; then
    (cd "$work" && "$dir/env/bin/python" -c "$check" "$clip") || fail "the module in $dir/env does not work"
    made=1
  fi
  for path in "$dir/pylib" "$dir/build/release/python"; do
    [ -d "$path/mjframe" ] || continue
    (cd "$work" && PYTHONPATH=$path /usr/bin/python3 -c "$check" "$clip") || fail "the module in $path does not work"
    modules+=("$dir:$path")
    made=1
  done
  [ $made -eq 1 ] || { cat "$b"; fail "this block made no module in env/, pylib/ or build/release/python"; }
done
[ ${#modules[@]} -ge 1 ] || fail "no module to import through PYTHONPATH"

# The python blocks, from the root of a copy (they name samples/).
root=${modules[0]%%:*}
module=${modules[0]#*:}
for p in "${python_blocks[@]}"; do
  (cd "$root" && PYTHONPATH=$module /usr/bin/python3 "$p") >"$p.log" 2>&1 ||
    { cat "$p" "$p.log"; fail "a documentation python block failed (above)"; }
done
echo "Python sections of the documentation: ${#runnable[@]} sh blocks and ${#python_blocks[@]} python blocks run as written"

# The commands shown in plain blocks that use the module the CMake block
# built (the Dask job and its measurement), run as written from that copy;
# the measurement on a small set of its own, since its default takes half an
# hour.
built=""
for m in "${modules[@]}"; do [[ ${m#*:} == */build/release/python ]] && built=${m%%:*}; done
[ -n "$built" ] || fail "no block built build/release/python"
mapfile -t uses < <(awk '
  FNR == 1 { section = 0; fence = 0 }
  /^```/ { fence = !fence; plain = ($0 == "```"); next }
  fence && plain && section && /^PYTHONPATH=build\/release\/python / { print; next }
  fence { next }
  /^#+ / { level = index($0, " ") - 1; if (section && level <= section) section = 0
           if (!section && (/Python/ || /Scale/)) section = level }
' doc/python.md)
[ ${#uses[@]} -ge 3 ] || fail "only ${#uses[@]} commands that use build/release/python in doc/python.md"
for u in "${uses[@]}"; do
  [[ $u == *examples/dask/measure.py* ]] && u="$u --clips 2 --rounds 1 --workers 2 --clips-dir $work/dask-clips"
  (cd "$built" && bash -e -o pipefail -c "$u") >"$work/use.log" 2>&1 ||
    { echo "$u"; cat "$work/use.log"; fail "a documented command failed (above)"; }
done
echo "and ${#uses[@]} commands that use the module built in build/release/python"

PYTHONPATH=$module /usr/bin/python3 bench/python_bench.py --quick >"$work/bench.log" 2>&1 ||
  { cat "$work/bench.log"; fail "python_bench.py failed"; }
grep -q "×pillow" "$work/bench.log" && grep -q "×cv2" "$work/bench.log" ||
  { cat "$work/bench.log"; fail "python_bench.py left out Pillow or OpenCV"; }
tail -n 4 "$work/bench.log"
PYTHONPATH=$module /usr/bin/python3 bench/python_bench.py --rgb --quick >"$work/bench-rgb.log" 2>&1 ||
  { cat "$work/bench-rgb.log"; fail "python_bench.py --rgb failed"; }
grep -q "×torchvision" "$work/bench-rgb.log" && grep -q "×pyav" "$work/bench-rgb.log" ||
  { cat "$work/bench-rgb.log"; fail "python_bench.py --rgb left out torchvision or PyAV"; }
tail -n 1 "$work/bench-rgb.log"
