// SPDX-License-Identifier: BSD-2-Clause
// Marker search, the kernel family: one file per instruction set
// (marker_scan_scalar.cpp, marker_scan_sse2.cpp, ...); find_marker below is
// the one place that picks a variant.
#pragma once

#include <cstdint>

namespace mjframe {

// Index (from p) of the code byte after the first 0xFF among p[0..n-2];
// n - 1 when there is none; 0 when n < 2. The last byte is never examined
// as a 0xFF, and no byte outside the range is read.
using find_marker_fn = int32_t(const uint8_t* p, int32_t n);

find_marker_fn find_marker_scalar;  // the reference
#if MJFRAME_USE_SSE2
find_marker_fn find_marker_sse2;
#endif

#if MJFRAME_USE_NEON  // parse/marker_scan_neon.cpp
find_marker_fn find_marker_neon;
#endif

// The variant the parser uses, chosen at build time.
inline int32_t find_marker(const uint8_t* p, int32_t n) {
#if MJFRAME_USE_SSE2
    return find_marker_sse2(p, n);
#elif MJFRAME_USE_NEON
    return find_marker_neon(p, n);
#else
    return find_marker_scalar(p, n);
#endif
}

}  // namespace mjframe
