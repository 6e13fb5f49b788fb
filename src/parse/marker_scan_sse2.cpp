// SPDX-License-Identifier: BSD-2-Clause
// Marker search with SSE2: 64 bytes per step with four 16-byte compares,
// the tail byte by byte; the same index as find_marker_scalar.
#include <emmintrin.h>

#include <bit>
#include <cstddef>

#include "parse/marker_scan.h"

namespace mjframe {

int32_t find_marker_sse2(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    int32_t s = 0;
    // A block is examined only while more than 64 bytes remain, so each of
    // its bytes has a code byte after it inside the range, and the 64 loaded
    // bytes never pass the end.
    for (; n - s > 64; s += 64) {
        const uint8_t* b = p + s;
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48));
        // 0xFF is the largest byte: the lane-wise maximum of the four groups
        // holds one exactly where some group does.
        const __m128i top = _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(top, ff)) == 0) continue;
        const __m128i m0 = _mm_cmpeq_epi8(v0, ff);
        const __m128i m1 = _mm_cmpeq_epi8(v1, ff);
        const __m128i m2 = _mm_cmpeq_epi8(v2, ff);
        const __m128i m3 = _mm_cmpeq_epi8(v3, ff);
        // Bit i of the mask is byte i of the block; the lowest set bit is the
        // first 0xFF whichever group holds it.
        const uint64_t mask = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m0))) |
                              static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m1)))
                                  << 16 |
                              static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m2)))
                                  << 32 |
                              static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m3)))
                                  << 48;
        return s + std::countr_zero(mask) + 1;
    }
    // Tail: the last 64 bytes or fewer, one at a time; the range's last byte
    // is not examined.
    for (; s + 1 < n; ++s) {
        if (p[s] == 0xFF) return s + 1;
    }
    return n - 1;
}

}  // namespace mjframe
