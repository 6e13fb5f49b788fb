#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# ThreadSanitizer on the concurrency test (many threads decoding at once must
# share nothing mutable), on the ordered decoder and the tool's threaded
# pipeline over it, on mjframedec's
# frames in flight and on the Python module's decode_frames() (its runtime
# preloaded into Debian's python3). The element's case pushes frames from the
# test's own thread through a GstHarness, so that its workers are the only
# other threads: GLib's locks are futexes that ThreadSanitizer cannot see, and
# a pipeline's streaming threads would only give reports about GLib. Only the
# element is loaded (no system plugins, whose registry scan would be slow).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build
install_missing libtsan2
start=$SECONDS

build=build/tsan
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target concurrency_test ordered_decoder_test tool_pipeline_test \
  gstmjframe mjframedec_test mjframe_python
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/tests/concurrency_test"
"$build/tests/ordered_decoder_test"
"$build/tests/tool_pipeline_test"
GST_PLUGIN_PATH="$build/gst/plugin" GST_PLUGIN_SYSTEM_PATH_1_0="" \
  "$build/gst/tests/mjframedec_test" -p /mjframedec/threads_harness
GST_PLUGIN_PATH="$build/gst/plugin" GST_PLUGIN_SYSTEM_PATH_1_0="" \
  "$build/gst/tests/mjframedec_test" -p /mjframedec/threads_flow_error
# The threaded cases; the long-clip and every-source ones would double the time
# and add no threading of their own.
(cd tests/python && LD_PRELOAD=$(g++ -print-file-name=libtsan.so) PYTHONPATH="$PWD/../../$build/python" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -k "not memory_stays and not every_kind" test_decode_frames.py)
# Threads sharing one frames() iterator take turns on its reader.
(cd tests/python && LD_PRELOAD=$(g++ -print-file-name=libtsan.so) PYTHONPATH="$PWD/../../$build/python" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -k "sharing_one_frames_iterator" test_threads.py)
echo "55-tsan: concurrency, pipeline, element, decode_frames and frames() tests clean under ThreadSanitizer in $((SECONDS - start)) s"
