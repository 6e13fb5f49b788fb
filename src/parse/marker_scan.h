#pragma once

#include <cstdint>

namespace mjframe {

// Index (from p) of the code byte after the first 0xFF among p[0..n-2];
// n - 1 when there is none; 0 when n < 2. The last byte is never examined
// as a 0xFF, and no byte outside the range is read.
int32_t find_marker(const uint8_t* p, int32_t n);

// Reference implementation; find_marker may be a vector twin of it.
int32_t find_marker_scalar(const uint8_t* p, int32_t n);

#if MJFRAME_USE_SSE2
// 64 bytes per step with four 16-byte compares; the tail byte by byte.
int32_t find_marker_sse2(const uint8_t* p, int32_t n);
#endif

#if MJFRAME_USE_NEON  // parse/marker_scan_neon.cpp
// 64 bytes per step with four 16-byte compares; the tail byte by byte.
int32_t find_marker_neon(const uint8_t* p, int32_t n);
#endif

}  // namespace mjframe
