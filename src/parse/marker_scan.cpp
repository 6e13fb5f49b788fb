// Marker search (T.81 B.1.1.2: a marker is 0xFF followed by a code byte).
// The scalar form is the reference; the SSE2 form examines 64 bytes per step
// and gives the same index for every input.
#include "parse/marker_scan.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if MJFRAME_USE_SSE2
#include <emmintrin.h>
#endif

namespace mjframe {

int32_t find_marker_scalar(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    // Only bytes 0..n-2 can start a marker: a code byte must follow inside the range.
    const void* hit = std::memchr(p, 0xFF, static_cast<size_t>(n - 1));
    if (hit == nullptr) return n - 1;
    return static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p) + 1;
}

#if MJFRAME_USE_SSE2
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
#endif

// Chosen at build time; both forms give the same index.
int32_t find_marker(const uint8_t* p, int32_t n) {
#if MJFRAME_USE_SSE2
    return find_marker_sse2(p, n);
#elif MJFRAME_USE_NEON
    return find_marker_neon(p, n);
#else
    return find_marker_scalar(p, n);
#endif
}

}  // namespace mjframe
