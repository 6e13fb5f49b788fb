#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installed tree and packaging: installs into a temporary prefix, checks the
# exports, the SONAME and the version everywhere it appears, builds the example
# as C11 through find_package (shared and static) and through pkg-config, runs
# it on the shipped sample, loads the GStreamer plugin and imports the Python
# module from the prefix, and builds and inspects the Debian package. It
# installs from scripts/test.sh's vectors-on build when there is one (built
# already, with the tool), instead of building Release again.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
# Every component (a missing dependency would leave the tool, the element or
# the module out silently), and what packaging runs.
ensure_packages tool gstreamer python package

fail() { echo "30-install: $*" >&2; exit 1; }

version=$(sed -n 's/^project(mjframe VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
major=${version%%.*}
echo "version $version, SONAME libmjframe.so.$major"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
strict_c=(-Wall -Wextra -Wpedantic -Werror)

build=build/default
if [ ! -f "$build/build.ninja" ]; then
  build=build/release
  cmake --preset release -DMJFRAME_WERROR=ON -DMJFRAME_BUILD_BENCH=OFF >/dev/null
fi
echo "installing from $build"
# Every component: the install takes the element and the module where they
# are configured, so building only the library and the tool would fail it.
cmake --build "$build" -j "$(nproc)" >"$work/build.log" ||
  { cat "$work/build.log"; fail "build failed"; }
cmake --install "$build" --prefix "$prefix" >/dev/null

# Layout of the installed tree.
for f in include/mjframe.h include/mjframe_helpers.h include/mjframe_version.h \
         lib/libmjframe.so.$version lib/libmjframe.a \
         lib/cmake/mjframe/mjframeConfig.cmake lib/cmake/mjframe/mjframeConfigVersion.cmake \
         lib/pkgconfig/mjframe.pc bin/mjframe; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# The GStreamer plugin, in GStreamer's plugin folder below the prefix.
gst_dir=$(pkg-config --variable=pluginsdir gstreamer-1.0)
gst_dir=${gst_dir#"$(pkg-config --variable=prefix gstreamer-1.0)"/}
plugin=$gst_dir/libgstmjframe.so
[ -f "$prefix/$plugin" ] || fail "not installed: $plugin"
[ -z "$(find "$prefix" -name 'libgstmjframe*' ! -path "$prefix/$plugin")" ] ||
  fail "plugin installed outside $gst_dir"
[ "$(readlink "$prefix/lib/libmjframe.so.$major")" = "libmjframe.so.$version" ] ||
  fail "libmjframe.so.$major does not point at libmjframe.so.$version"
[ "$(readlink "$prefix/lib/libmjframe.so")" = "libmjframe.so.$major" ] ||
  fail "libmjframe.so does not point at libmjframe.so.$major"
if grep -Eq 'mjframe_(internal|objects)' "$prefix"/lib/cmake/mjframe/*.cmake; then
  fail "an internal target is exported"
fi

# Exactly the two entry points leave the shared library, under the right SONAME.
so=$prefix/lib/libmjframe.so.$version
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "decode_frame get_frame_properties " ] || fail "unexpected exports: $exported"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libmjframe.so.$major" ] || fail "SONAME is '$soname'"
echo "exports: $exported; SONAME $soname"

# The one version reaches the header, the package files and the tool.
header_version=$(sed -n 's/^#define MJFRAME_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/mjframe_version.h")
[ "$header_version" = "$version" ] || fail "header says '$header_version'"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion mjframe)" = "$version" ] || fail "mjframe.pc says $(pkg-config --modversion mjframe)"
grep -q "PACKAGE_VERSION \"$version\"" "$prefix/lib/cmake/mjframe/mjframeConfigVersion.cmake" ||
  fail "mjframeConfigVersion.cmake does not say $version"
tool_version=$("$prefix/bin/mjframe" --version 2>&1) || fail "mjframe --version failed: $tool_version"
[ "$tool_version" = "mjframe $version" ] || fail "mjframe --version printed '$tool_version'"
echo "mjframe --version: $tool_version"

# The installed plugin loads from its own folder, finds libmjframe through its
# rpath, passes gst-inspect without a warning and decodes the sample.
check_plugin() {  # $1: plugin folder
  local reg=$work/registry.bin log=$work/gst.log
  rm -f "$reg"
  env -u LD_LIBRARY_PATH GST_REGISTRY="$reg" GST_PLUGIN_PATH="$1" \
    gst-inspect-1.0 mjframe >"$log" 2>&1 || { cat "$log"; fail "gst-inspect-1.0 mjframe failed"; }
  grep -q "Filename *$1/libgstmjframe.so" "$log" || { cat "$log"; fail "plugin not loaded from $1"; }
  if grep -Eiq 'warn|critical|error' "$log"; then cat "$log"; fail "gst-inspect-1.0 warned"; fi
  grep -Eq '^ *License +BSD$' "$log" || { cat "$log"; fail "plugin does not report the BSD licence"; }
  grep -Eq '^ *Origin URL +Unknown package origin$' "$log" || { cat "$log"; fail "plugin reports a made-up origin"; }
  env -u LD_LIBRARY_PATH GST_REGISTRY="$reg" GST_PLUGIN_PATH="$1" gst-launch-1.0 -q \
    filesrc location=samples/hubble_pan.avi ! avidemux ! mjframedec ! \
    filesink location="$work/gst.yuv" >"$log" 2>&1 || { cat "$log"; fail "mjframedec pipeline failed"; }
  [ "$(stat -c %s "$work/gst.yuv")" = $((640 * 360 * 3 / 2 * 100)) ] ||
    fail "mjframedec wrote $(stat -c %s "$work/gst.yuv") bytes, not 100 frames of 640x360"
}
check_plugin "$prefix/$gst_dir"
echo "GStreamer plugin: $plugin, gst-inspect clean, decodes the sample"
# The Python package where Debian's python3 looks under the prefix; it
# decodes as the tool does.
pydir=$(sed -n 's/^MJFRAME_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$pydir" ] || fail "the Python module was not configured"
for f in __init__.py __init__.pyi py.typed; do
  [ -f "$prefix/$pydir/mjframe/$f" ] || fail "not installed: $pydir/mjframe/$f"
done
ls "$prefix/$pydir/mjframe/"_mjframe.cpython-*.so >/dev/null 2>&1 || fail "no extension in $pydir/mjframe"
python_check() {  # $1: the folder that holds the mjframe package
  local clip=$PWD/samples/hubble_pan.avi
  (cd "$work" && env -u PYTHONPATH /usr/bin/python3 - "$1" "$clip" "$version" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import mjframe
assert mjframe.__file__.startswith(sys.argv[1]), mjframe.__file__
assert mjframe.__version__ == sys.argv[3], mjframe.__version__
frames = list(mjframe.frames(sys.argv[2]))
assert len(frames) == 100, len(frames)
y, u, v = mjframe.decode(frames[0].data)
print(f"python: mjframe {mjframe.__version__} from {sys.argv[1]}: {len(frames)} frames, "
      f"Y {y.shape[1]}x{y.shape[0]}")
PY
  ) || fail "the Python module in $1 does not work"
}
python_check "$prefix/$pydir"
# Under /usr and /usr/local the relative folder is one Debian's python3 searches.
for base in /usr /usr/local; do
  /usr/bin/python3 -c "import sys; sys.exit('$base/$pydir' not in sys.path)" ||
    fail "$base/$pydir is not on Debian python3's path"
done

# The example, compiled as C11 against the installed tree, three ways.
sample=tests/data/sample_420.jpg
# Reference bytes from the installed tool: whole planes, as the example writes them.
"$prefix/bin/mjframe" decode -q --no-crop -o "$work/tool.yuv" "$sample" ||
  fail "mjframe decode failed"
run_example() {  # $1: binary, rest: environment for the run
  local exe=$1 out=$work/out.yuv log=$work/example.log
  shift
  rm -f "$out"
  env "$@" "$exe" "$sample" "$out" >"$log" 2>&1 || { cat "$log"; fail "$exe failed"; }
  cat "$log"
  local reported
  reported=$(sed -n 's/.* \([0-9]*\) bytes$/\1/p' "$log")
  [ -n "$reported" ] || fail "$exe printed no properties"
  [ "$(stat -c %s "$out")" = "$reported" ] || fail "$exe wrote $(stat -c %s "$out") bytes, not $reported"
  cmp -s "$out" "$work/tool.yuv" || fail "$exe and mjframe decode disagree"
}
for kind in shared static; do
  static=OFF
  [ $kind = static ] && static=ON
  cmake -S examples -B "$work/example-$kind" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DMJFRAME_EXAMPLE_STATIC=$static -DCMAKE_C_FLAGS="${strict_c[*]}" >/dev/null
  cmake --build "$work/example-$kind" >"$work/build.log" || { cat "$work/build.log"; fail "example build failed"; }
  echo "example, find_package, $kind library:"
  run_example "$work/example-$kind/decode_to_i420"
done
mkdir "$work/example-pc"
make -s -C "$work/example-pc" -f "$PWD/examples/Makefile" CFLAGS="${strict_c[*]}"
echo "example, pkg-config:"
run_example "$work/example-pc/decode_to_i420" LD_LIBRARY_PATH="$prefix/lib"

# The pkg-config recipe of doc/install.md, run as written against this prefix
# from a copy of the files it names: the rpath must let the program start.
recipe=$work/recipe
mkdir "$recipe"
cp -r examples "$recipe/"
mkdir -p "$recipe/tests/data" && cp "$sample" "$recipe/tests/data/"
awk '/^pkg-config \(the/{f=1} f&&/^```sh/{g=1;next} g&&/^```/{exit} g' doc/install.md |
  sed "s#/opt/mjframe#$prefix#g" >"$recipe/recipe.sh"
grep -q rpath "$recipe/recipe.sh" || fail "no pkg-config recipe with an rpath in doc/install.md"
(cd "$recipe" && env -u LD_LIBRARY_PATH bash -e recipe.sh >"$work/recipe.log" 2>&1) ||
  { cat "$work/recipe.log"; fail "the pkg-config recipe of doc/install.md failed"; }
echo "doc/install.md pkg-config recipe: runs as written"
unset PKG_CONFIG_PATH

# Debian package of the library and the tool.
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$work/deb/mjframe_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb"
dpkg-deb -c "$deb"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/include/mjframe.h ./usr/include/mjframe_helpers.h ./usr/include/mjframe_version.h \
         ./usr/lib/libmjframe.so.$version \
         ./usr/lib/libmjframe.so.$major ./usr/lib/libmjframe.so ./usr/lib/libmjframe.a \
         ./usr/lib/cmake/mjframe/mjframeConfig.cmake ./usr/lib/pkgconfig/mjframe.pc ./usr/bin/mjframe \
         "./usr/$plugin" "./usr/$pydir/mjframe/__init__.py" ./usr/share/doc/mjframe/copyright; do
  grep -qx -- "$f" <<<"$contents" || fail "package lacks $f"
done
grep -q "^\./usr/$pydir/mjframe/_mjframe\.cpython-.*\.so$" <<<"$contents" || fail "package lacks the Python extension"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "package has no libc6 dependency"
dpkg-deb -e "$deb" "$work/control"
grep -q "^libmjframe $major mjframe" "$work/control/shlibs" || fail "package has no shlibs entry"
dpkg-deb -f "$deb" Package Version Depends

# The unpacked package is usable where it lands: its .pc file is relocatable.
dpkg-deb -x "$deb" "$work/root"
grep -qx 'License: BSD-2-Clause' "$work/root/usr/share/doc/mjframe/copyright" || fail "package copyright names no BSD-2-Clause licence"
read -r -a deb_flags <<<"$(PKG_CONFIG_PATH=$work/root/usr/lib/pkgconfig pkg-config --cflags --libs mjframe)"
cc -std=c11 "${strict_c[@]}" examples/decode_to_i420.c -o "$work/example-deb" "${deb_flags[@]}"
echo "example, unpacked package:"
run_example "$work/example-deb" LD_LIBRARY_PATH="$work/root/usr/lib"
echo "GStreamer plugin, unpacked package:"
check_plugin "$work/root/usr/$gst_dir"
python_check "$work/root/usr/$pydir"
