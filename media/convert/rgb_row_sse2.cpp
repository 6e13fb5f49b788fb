// SPDX-License-Identifier: BSD-2-Clause
// The SSE2 RGB row: 16 pixels a step. The matrix runs in 32-bit lanes
// through pmaddwd (luma and the rounding paired with 1, chroma pairs), which
// is exact, so every byte is the scalar kernel's; packssdw and packuswb then
// clamp as the scalar clamp does. Without pshufb, the 4-byte pixels are
// squeezed to 3 bytes by 64-bit shifts and byte shifts.
#include <emmintrin.h>

#include "convert/rgb_row.h"

namespace mjmedia {

namespace {

using namespace rgb_fixed;

inline __m128i load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i pair16(int32_t lo, int32_t hi) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) |
                                               static_cast<uint16_t>(lo)));
}

// 3 x near + far for 8 samples.
inline __m128i vertical(const uint8_t* near, const uint8_t* far) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i n = _mm_unpacklo_epi8(load8(near), zero);
    const __m128i f = _mm_unpacklo_epi8(load8(far), zero);
    return _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), f);
}

// Chroma for 16 pixels from the 8 filtered columns at c: pixels 2k and
// 2k + 1 take 3 c[k] + c[k - 1] and 3 c[k] + c[k + 1], less zero.
inline void horizontal(const int16_t* c, __m128i& lo, __m128i& hi) {
    const __m128i mid = loadu(c);
    const __m128i three = _mm_sub_epi16(_mm_add_epi16(mid, _mm_add_epi16(mid, mid)),
                                        _mm_set1_epi16(CHROMA_ZERO));
    const __m128i even = _mm_add_epi16(three, loadu(c - 1));
    const __m128i odd = _mm_add_epi16(three, loadu(c + 1));
    lo = _mm_unpacklo_epi16(even, odd);
    hi = _mm_unpackhi_epi16(even, odd);
}

// R, G, B of 8 pixels as int16, from luma less 16 and chroma d, e.
inline void matrix(__m128i y, __m128i d, __m128i e, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i k_luma = pair16(LUMA, ROUND);
    const __m128i k_r = pair16(0, CR_R), k_g = pair16(-CB_G, -CR_G), k_b = pair16(CB_B, 0);
    const __m128i c0 = _mm_madd_epi16(_mm_unpacklo_epi16(y, one), k_luma);
    const __m128i c1 = _mm_madd_epi16(_mm_unpackhi_epi16(y, one), k_luma);
    const __m128i de0 = _mm_unpacklo_epi16(d, e), de1 = _mm_unpackhi_epi16(d, e);
    const auto channel = [&](__m128i k) {
        const __m128i s0 = _mm_srai_epi32(_mm_add_epi32(c0, _mm_madd_epi16(de0, k)), SHIFT);
        const __m128i s1 = _mm_srai_epi32(_mm_add_epi32(c1, _mm_madd_epi16(de1, k)), SHIFT);
        return _mm_packs_epi32(s0, s1);
    };
    r = channel(k_r);
    g = channel(k_g);
    b = channel(k_b);
}

// Four pixels R, G, B, 0 (32 bits each) to 12 bytes at the bottom.
inline __m128i squeeze(__m128i p) {
    const __m128i low24 = _mm_set1_epi64x(0xFFFFFF);
    const __m128i next24 = _mm_set1_epi64x(0xFFFFFF000000);
    const __m128i six = _mm_or_si128(_mm_and_si128(p, low24),
                                     _mm_and_si128(_mm_srli_epi64(p, 8), next24));
    return _mm_or_si128(_mm_move_epi64(six), _mm_slli_si128(_mm_srli_si128(six, 8), 6));
}

// 16 pixels of R, G, B bytes to 48 interleaved bytes at o.
inline void store_rgb(__m128i r, __m128i g, __m128i b, uint8_t* o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rg0 = _mm_unpacklo_epi8(r, g), rg1 = _mm_unpackhi_epi8(r, g);
    const __m128i b0 = _mm_unpacklo_epi8(b, zero), b1 = _mm_unpackhi_epi8(b, zero);
    const __m128i p0 = squeeze(_mm_unpacklo_epi16(rg0, b0));
    const __m128i p1 = squeeze(_mm_unpackhi_epi16(rg0, b0));
    const __m128i p2 = squeeze(_mm_unpacklo_epi16(rg1, b1));
    const __m128i p3 = squeeze(_mm_unpackhi_epi16(rg1, b1));
    storeu(o, _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
    storeu(o + 16, _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
    storeu(o + 32, _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
}

}  // namespace

void rgb_row_sse2(const rgb_row_source& src, int16_t* columns, uint8_t* out) {
    const int32_t cw = (src.width + 1) / 2;
    int16_t* u = columns + 1;
    int16_t* v = u + cw + 2;
    int32_t i = 0;
    for (; i + 8 <= cw; i += 8) {
        storeu(u + i, vertical(src.u_near + i, src.u_far + i));
        storeu(v + i, vertical(src.v_near + i, src.v_far + i));
    }
    rgb_columns_scalar(src, i, cw, u, v);

    const __m128i zero = _mm_setzero_si128(), sixteen = _mm_set1_epi16(16);
    int32_t x = 0;
    // x + 16 <= width keeps c + 8, the last column read, at most cw: a guard.
    for (; x + 16 <= src.width; x += 16) {
        __m128i d0, d1, e0, e1;
        horizontal(u + x / 2, d0, d1);
        horizontal(v + x / 2, e0, e1);
        const __m128i luma = loadu(src.y + x);
        const __m128i y0 = _mm_sub_epi16(_mm_unpacklo_epi8(luma, zero), sixteen);
        const __m128i y1 = _mm_sub_epi16(_mm_unpackhi_epi8(luma, zero), sixteen);
        __m128i r0, g0, b0, r1, g1, b1;
        matrix(y0, d0, e0, r0, g0, b0);
        matrix(y1, d1, e1, r1, g1, b1);
        store_rgb(_mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(b0, b1),
                  out + 3 * static_cast<size_t>(x));
    }
    rgb_pixels_scalar(src, x, u, v, out);
}

}  // namespace mjmedia
