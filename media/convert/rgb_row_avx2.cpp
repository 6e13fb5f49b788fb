// SPDX-License-Identifier: BSD-2-Clause
// The AVX2 RGB row: 32 pixels a step, the SSE2 kernel's exact arithmetic
// (rgb_row_sse2.cpp) in 256-bit vectors, and pshufb to interleave.
//
// The shuffle port is the bottleneck, so even and odd pixels are kept apart
// until the end: the horizontal filter gives them apart already, luma splits
// by a mask and a shift, and the pshufb that interleaves R, G and B puts
// them back in order at no cost. The 256-bit unpacks and packs work within
// 128-bit halves and undo each other, so each half keeps its 16 pixels
// (columns 0-7 and 8-15) throughout and is interleaved alone.
//
// As with the library's AVX2 kernels, only this file's own functions carry
// the AVX2 target (a file-wide -mavx2 would also compile the inline
// functions of the headers with it); convert_rgb_rows calls the kernel only
// where the processor has AVX2.
#include <immintrin.h>

#include <array>

#include "convert/rgb_row.h"

#define MJFRAME_AVX2_FN [[gnu::target("avx2")]]

namespace mjmedia {

namespace {

using namespace rgb_fixed;
using vec = __m256i;

// The pshufb selections that put 16 pixels' R, G or B bytes in place in
// 48 interleaved bytes: byte k of the output is channel k % 3 of pixel
// p = k / 3, which sits at byte p / 2 of its half when p is even and at
// 8 + p / 2 when odd (packuswb of the even and the odd pixels); 0x80 leaves a
// zero for the other channels to fill.
struct shuffle_masks {
    std::array<std::array<uint8_t, 16>, 3> of[3];  // [channel][output chunk]
};
constexpr shuffle_masks make_masks() {
    shuffle_masks m{};
    for (int c = 0; c < 3; ++c) {
        for (int n = 0; n < 3; ++n) {
            for (int b = 0; b < 16; ++b) {
                const int k = 16 * n + b;
                const int p = k / 3;
                m.of[c][n][b] = k % 3 == c ? static_cast<uint8_t>(p / 2 + (p % 2) * 8) : 0x80;
            }
        }
    }
    return m;
}
constexpr shuffle_masks MASKS = make_masks();
// Pixel 0's R first, pixel 1's R at byte 3 from byte 8, pixel 15's B last.
static_assert(MASKS.of[0][0][0] == 0 && MASKS.of[1][0][1] == 0 && MASKS.of[0][0][3] == 8);
static_assert(MASKS.of[2][2][15] == 15 && MASKS.of[1][1][0] == 10 && MASKS.of[0][1][0] == 0x80);

MJFRAME_AVX2_FN inline vec mask(int c, int n) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(MASKS.of[c][n].data()));
    return _mm256_broadcastsi128_si256(m);
}
MJFRAME_AVX2_FN inline vec loadu(const void* p) {
    return _mm256_loadu_si256(static_cast<const vec*>(p));
}
MJFRAME_AVX2_FN inline void storeu(void* p, vec v) { _mm256_storeu_si256(static_cast<vec*>(p), v); }
MJFRAME_AVX2_FN inline vec pair16(int32_t lo, int32_t hi) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) |
                                                  static_cast<uint16_t>(lo)));
}

// 3 x near + far for 16 samples.
MJFRAME_AVX2_FN inline vec vertical(const uint8_t* near, const uint8_t* far) {
    const vec n = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near)));
    const vec f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far)));
    return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), f);
}

// Chroma for 32 pixels from the 16 filtered columns at c: pixel 2k takes
// 3 c[k] + c[k - 1] (even), pixel 2k + 1 takes 3 c[k] + c[k + 1] (odd).
MJFRAME_AVX2_FN inline void horizontal(const int16_t* c, vec& even, vec& odd) {
    const vec mid = loadu(c);
    const vec three = _mm256_sub_epi16(_mm256_add_epi16(mid, _mm256_add_epi16(mid, mid)),
                                       _mm256_set1_epi16(CHROMA_ZERO));
    even = _mm256_add_epi16(three, loadu(c - 1));
    odd = _mm256_add_epi16(three, loadu(c + 1));
}

MJFRAME_AVX2_FN inline vec channel(vec c0, vec c1, vec de0, vec de1, vec k) {
    const vec s0 = _mm256_srai_epi32(_mm256_add_epi32(c0, _mm256_madd_epi16(de0, k)), SHIFT);
    const vec s1 = _mm256_srai_epi32(_mm256_add_epi32(c1, _mm256_madd_epi16(de1, k)), SHIFT);
    return _mm256_packs_epi32(s0, s1);
}

// R, G, B as int16 from luma less 16 and chroma d, e (same lane order out).
MJFRAME_AVX2_FN inline void matrix(vec y, vec d, vec e, vec& r, vec& g, vec& b) {
    const vec one = _mm256_set1_epi16(1);
    const vec k_luma = pair16(LUMA, ROUND);
    const vec c0 = _mm256_madd_epi16(_mm256_unpacklo_epi16(y, one), k_luma);
    const vec c1 = _mm256_madd_epi16(_mm256_unpackhi_epi16(y, one), k_luma);
    const vec de0 = _mm256_unpacklo_epi16(d, e), de1 = _mm256_unpackhi_epi16(d, e);
    r = channel(c0, c1, de0, de1, pair16(0, CR_R));
    g = channel(c0, c1, de0, de1, pair16(-CB_G, -CR_G));
    b = channel(c0, c1, de0, de1, pair16(CB_B, 0));
}

// Output chunk n (16 bytes of each half's 48) from R, G, B bytes.
MJFRAME_AVX2_FN inline vec chunk(vec r, vec g, vec b, int n) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, mask(0, n)),
                                           _mm256_shuffle_epi8(g, mask(1, n))),
                           _mm256_shuffle_epi8(b, mask(2, n)));
}

}  // namespace

MJFRAME_AVX2_FN void rgb_row_avx2(const rgb_row_source& src, int16_t* columns, uint8_t* out) {
    const int32_t cw = (src.width + 1) / 2;
    int16_t* u = columns + 1;
    int16_t* v = u + cw + 2;
    int32_t i = 0;
    for (; i + 16 <= cw; i += 16) {
        storeu(u + i, vertical(src.u_near + i, src.u_far + i));
        storeu(v + i, vertical(src.v_near + i, src.v_far + i));
    }
    rgb_columns_scalar(src, i, cw, u, v);

    const vec low_bytes = _mm256_set1_epi16(0xFF), sixteen = _mm256_set1_epi16(16);
    int32_t x = 0;
    // x + 32 <= width keeps c + 16, the last column read, at most cw: a guard.
    for (; x + 32 <= src.width; x += 32) {
        vec d0, d1, e0, e1;
        horizontal(u + x / 2, d0, d1);
        horizontal(v + x / 2, e0, e1);
        // As 16-bit lanes, luma holds an even pixel low and an odd one high.
        const vec luma = loadu(src.y + x);
        const vec y0 = _mm256_sub_epi16(_mm256_and_si256(luma, low_bytes), sixteen);
        const vec y1 = _mm256_sub_epi16(_mm256_srli_epi16(luma, 8), sixteen);
        vec r0, g0, b0, r1, g1, b1;
        matrix(y0, d0, e0, r0, g0, b0);
        matrix(y1, d1, e1, r1, g1, b1);
        const vec r = _mm256_packus_epi16(r0, r1), g = _mm256_packus_epi16(g0, g1),
                  b = _mm256_packus_epi16(b0, b1);
        // Each half holds 48 bytes in three chunks; the first half's go to
        // o[0, 48), the second's to o[48, 96).
        const vec o0 = chunk(r, g, b, 0), o1 = chunk(r, g, b, 1), o2 = chunk(r, g, b, 2);
        uint8_t* o = out + 3 * static_cast<size_t>(x);
        storeu(o, _mm256_permute2x128_si256(o0, o1, 0x20));
        storeu(o + 32, _mm256_permute2x128_si256(o2, o0, 0x30));
        storeu(o + 64, _mm256_permute2x128_si256(o1, o2, 0x31));
    }
    rgb_pixels_scalar(src, x, u, v, out);
}

}  // namespace mjmedia
