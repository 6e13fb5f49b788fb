// SPDX-License-Identifier: BSD-2-Clause
// The AVX2 AAN kernels: two blocks per call, block A in the low 128-bit
// half of every vector and block B in the high half. Each half goes through
// exactly the SSE2 kernels' operations (aan16_sse2.cpp), and AVX2's 16-bit
// lanes and unpacks work within halves, so each block gets the scalar
// kernels' bytes.
//
// The file is compiled with the baseline flags; only its own functions carry
// the AVX2 target. A file-wide -mavx2 would also compile the inline
// functions of the headers it includes with AVX2, and the linker may keep
// that copy for the whole library, which then fails on processors without
// AVX2. The frame driver calls these only where the processor has AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "idct/aan16.h"
#include "idct/aan16_constants.h"

#define MJFRAME_AVX2_FN [[gnu::target("avx2")]]

namespace mjframe {

namespace {

using vec = __m256i;
// Plain aggregates: std::array would drop the vector type's attributes.
struct vec8 {
    vec at[8];
};
struct vec4 {
    vec at[4];
};

MJFRAME_AVX2_FN inline vec add(vec a, vec b) { return _mm256_add_epi16(a, b); }
MJFRAME_AVX2_FN inline vec sub(vec a, vec b) { return _mm256_sub_epi16(a, b); }
MJFRAME_AVX2_FN inline vec mul_k(vec x, vec k) {
    return _mm256_mulhi_epi16(_mm256_slli_epi16(x, 2), k);
}
MJFRAME_AVX2_FN inline vec k16(int32_t k) { return _mm256_set1_epi16(static_cast<int16_t>(k)); }

// As in the SSE2 kernels: a known multiplier would become shifts and
// subtractions that compete with the transposes for the shuffle units.
MJFRAME_AVX2_FN inline vec opaque(vec v) {
    __asm__("" : "+x"(v));
    return v;
}

MJFRAME_AVX2_FN inline void transform(vec8& v) {
    const vec k1 = k16(K1), k2 = k16(K2), k3 = k16(K3), k4 = k16(K4);
    const vec x0 = v.at[0], x1 = v.at[1], x2 = v.at[2], x3 = v.at[3];
    const vec x4 = v.at[4], x5 = v.at[5], x6 = v.at[6], x7 = v.at[7];

    const vec e10 = add(x0, x4);
    const vec e11 = sub(x0, x4);
    const vec e13 = add(x2, x6);
    const vec e12 = sub(mul_k(sub(x2, x6), k1), e13);
    const vec e0 = add(e10, e13);
    const vec e3 = sub(e10, e13);
    const vec e1 = add(e11, e12);
    const vec e2 = sub(e11, e12);

    const vec z13 = add(x5, x3);
    const vec z10 = sub(x5, x3);
    const vec z11 = add(x1, x7);
    const vec z12 = sub(x1, x7);
    const vec o7 = add(z11, z13);
    const vec o11 = mul_k(sub(z11, z13), k1);
    const vec z5 = mul_k(add(z10, z12), k2);
    const vec o10 = sub(mul_k(z12, k3), z5);
    const vec o12 = add(sub(mul_k(z10, k4), z10), z5);
    const vec o6 = sub(o12, o7);
    const vec o5 = sub(o11, o6);
    const vec o4 = add(o10, o5);

    v.at[0] = add(e0, o7);
    v.at[7] = sub(e0, o7);
    v.at[1] = add(e1, o6);
    v.at[6] = sub(e1, o6);
    v.at[2] = add(e2, o5);
    v.at[5] = sub(e2, o5);
    v.at[4] = add(e3, o4);
    v.at[3] = sub(e3, o4);
}

// The 8x8 transpose of each half: the unpacks stay within halves.
MJFRAME_AVX2_FN inline void transpose(vec8& v) {
    const vec a0 = _mm256_unpacklo_epi16(v.at[0], v.at[1]);
    const vec a1 = _mm256_unpackhi_epi16(v.at[0], v.at[1]);
    const vec a2 = _mm256_unpacklo_epi16(v.at[2], v.at[3]);
    const vec a3 = _mm256_unpackhi_epi16(v.at[2], v.at[3]);
    const vec a4 = _mm256_unpacklo_epi16(v.at[4], v.at[5]);
    const vec a5 = _mm256_unpackhi_epi16(v.at[4], v.at[5]);
    const vec a6 = _mm256_unpacklo_epi16(v.at[6], v.at[7]);
    const vec a7 = _mm256_unpackhi_epi16(v.at[6], v.at[7]);
    const vec b0 = _mm256_unpacklo_epi32(a0, a2);
    const vec b1 = _mm256_unpackhi_epi32(a0, a2);
    const vec b2 = _mm256_unpacklo_epi32(a1, a3);
    const vec b3 = _mm256_unpackhi_epi32(a1, a3);
    const vec b4 = _mm256_unpacklo_epi32(a4, a6);
    const vec b5 = _mm256_unpackhi_epi32(a4, a6);
    const vec b6 = _mm256_unpacklo_epi32(a5, a7);
    const vec b7 = _mm256_unpackhi_epi32(a5, a7);
    v.at[0] = _mm256_unpacklo_epi64(b0, b4);
    v.at[1] = _mm256_unpackhi_epi64(b0, b4);
    v.at[2] = _mm256_unpacklo_epi64(b1, b5);
    v.at[3] = _mm256_unpackhi_epi64(b1, b5);
    v.at[4] = _mm256_unpacklo_epi64(b2, b6);
    v.at[5] = _mm256_unpackhi_epi64(b2, b6);
    v.at[6] = _mm256_unpacklo_epi64(b3, b7);
    v.at[7] = _mm256_unpackhi_epi64(b3, b7);
}

struct range_constants {
    vec factor;
    vec bias;  // offset + 128
};

MJFRAME_AVX2_FN inline range_constants range(int32_t factor, int32_t offset) {
    return {opaque(k16(factor)), k16(offset + SAMPLE_BIAS)};
}

MJFRAME_AVX2_FN inline vec to_levels(vec p, range_constants rc) {
    return add(_mm256_srai_epi16(
                   _mm256_mullo_epi16(_mm256_srai_epi16(p, LEVEL_SHIFT), rc.factor), RANGE_SHIFT),
               rc.bias);
}

// As the SSE2 column_levels_to_rows, in each half: vector j holds rows 2j
// (low 8 bytes of the half) and 2j + 1 (high 8) of that half's block.
MJFRAME_AVX2_FN inline vec4 column_levels_to_rows(const vec8& s) {
    const vec p0 = _mm256_packus_epi16(s.at[0], s.at[1]);
    const vec p1 = _mm256_packus_epi16(s.at[2], s.at[3]);
    const vec p2 = _mm256_packus_epi16(s.at[4], s.at[5]);
    const vec p3 = _mm256_packus_epi16(s.at[6], s.at[7]);
    const vec a0 = _mm256_unpacklo_epi8(p0, p1);
    const vec a1 = _mm256_unpackhi_epi8(p0, p1);
    const vec a2 = _mm256_unpacklo_epi8(p2, p3);
    const vec a3 = _mm256_unpackhi_epi8(p2, p3);
    const vec b0 = _mm256_unpacklo_epi8(a0, a1);
    const vec b1 = _mm256_unpackhi_epi8(a0, a1);
    const vec b2 = _mm256_unpacklo_epi8(a2, a3);
    const vec b3 = _mm256_unpackhi_epi8(a2, a3);
    return {{_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2),
             _mm256_unpacklo_epi32(b1, b3), _mm256_unpackhi_epi32(b1, b3)}};
}

MJFRAME_AVX2_FN inline vec load_pair(const int16_t* a, const int16_t* b) {
    // Blocks are 16-byte aligned and rows are 16 bytes apart.
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Row r of the multipliers for both halves: luma's one table broadcast
// (measured about a tenth faster than a 32-byte load of a paired table,
// checkasm --bench), chroma's paired table (32-byte aligned, a row pair 32
// bytes) in one load.
MJFRAME_AVX2_FN inline vec quant_row(const scaled_quant_table& quant, size_t r) {
    return _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(quant.m.data() + 8 * r)));
}

MJFRAME_AVX2_FN inline vec quant_row(const paired_quant_table& quant, size_t r) {
    return _mm256_load_si256(reinterpret_cast<const vec*>(quant.m.data() + 16 * r));
}

template <typename Quant>
MJFRAME_AVX2_FN inline vec4 reconstruct_pair(const Quant& quant, const coef_block& a,
                                             const coef_block& b, range_constants rc) {
    vec8 v;
    for (size_t r = 0; r < 8; ++r) {
        v.at[r] = _mm256_mullo_epi16(load_pair(a.c.data() + 8 * r, b.c.data() + 8 * r),
                                     quant_row(quant, r));
    }
    transform(v);  // columns
    transpose(v);
    transform(v);  // rows
    for (auto& p : v.at) p = to_levels(p, rc);
    return column_levels_to_rows(v);
}

MJFRAME_AVX2_FN inline void store8(uint8_t* dest, __m128i v) {
    const int64_t bytes = _mm_cvtsi128_si64(v);
    std::memcpy(dest, &bytes, 8);
}

MJFRAME_AVX2_FN inline void store8_high(uint8_t* dest, __m128i v) {
    store8(dest, _mm_unpackhi_epi64(v, v));
}

MJFRAME_AVX2_FN inline void store16(uint8_t* dest, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), v);
}

// Qwords 0, 2, 1, 3: rows 2j of A and B, then rows 2j + 1 of A and B.
MJFRAME_AVX2_FN inline vec rows_side_by_side(vec pair) {
    return _mm256_permute4x64_epi64(pair, 0xD8);
}

MJFRAME_AVX2_FN inline void store4(uint8_t* dest, __m128i v) {
    const int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(dest, &bytes, 4);
}

// Row j of A (low 8 bytes) and of B (high 8) from a pair of rows 2j and
// 2j + 1, then each 16-bit lane's two bytes averaged: A's 4 samples of row j
// in lanes 0..3, B's in lanes 4..7. avg_epu16 rounds as avg_epu8 does.
MJFRAME_AVX2_FN inline __m128i quarter_row(vec pair) {
    const vec rows = rows_side_by_side(pair);
    const __m128i halved =
        _mm_avg_epu8(_mm256_castsi256_si128(rows), _mm256_extracti128_si256(rows, 1));
    return _mm_avg_epu16(_mm_and_si128(halved, _mm_set1_epi16(0x00FF)),
                         _mm_srli_epi16(halved, 8));
}

}  // namespace

MJFRAME_AVX2_FN void idct_put_luma_pair_avx2(const scaled_quant_table& quant, const coef_block& a,
                                             const coef_block& b, uint8_t* plane, int32_t offset,
                                             int32_t stride) {
    const vec4 pairs = reconstruct_pair(quant, a, b, range(LUMA_FACTOR, LUMA_OFFSET));
    for (int32_t j = 0; j < 4; ++j) {
        const vec rows = rows_side_by_side(pairs.at[j]);
        store16(row_at(plane, offset, stride, 2 * j), _mm256_castsi256_si128(rows));
        store16(row_at(plane, offset, stride, 2 * j + 1), _mm256_extracti128_si256(rows, 1));
    }
}

MJFRAME_AVX2_FN void idct_put_chroma_pair_avx2(const paired_quant_table& quant,
                                               const coef_block& a, const coef_block& b,
                                               uint8_t* plane_a, uint8_t* plane_b, int32_t offset,
                                               int32_t stride, int32_t write_all_rows) {
    const vec4 pairs = reconstruct_pair(quant, a, b, range(CHROMA_FACTOR, CHROMA_OFFSET));
    if (write_all_rows != 0) {
        for (int32_t j = 0; j < 4; ++j) {
            const __m128i rows_a = _mm256_castsi256_si128(pairs.at[j]);
            const __m128i rows_b = _mm256_extracti128_si256(pairs.at[j], 1);
            store8(row_at(plane_a, offset, stride, 2 * j), rows_a);
            store8_high(row_at(plane_a, offset, stride, 2 * j + 1), rows_a);
            store8(row_at(plane_b, offset, stride, 2 * j), rows_b);
            store8_high(row_at(plane_b, offset, stride, 2 * j + 1), rows_b);
        }
    } else {
        // avg_epu8 is (a + b + 1) >> 1, as for the scalar halving.
        for (int32_t j = 0; j < 4; ++j) {
            const vec rows = rows_side_by_side(pairs.at[j]);
            const __m128i halved = _mm_avg_epu8(_mm256_castsi256_si128(rows),
                                                _mm256_extracti128_si256(rows, 1));
            store8(row_at(plane_a, offset, stride, j), halved);
            store8_high(row_at(plane_b, offset, stride, j), halved);
        }
    }
}

MJFRAME_AVX2_FN void idct_put_chroma_quarter_pair_avx2(const paired_quant_table& quant,
                                                       const coef_block& a, const coef_block& b,
                                                       uint8_t* plane_a, uint8_t* plane_b,
                                                       int32_t offset, int32_t stride) {
    const vec4 pairs = reconstruct_pair(quant, a, b, range(CHROMA_FACTOR, CHROMA_OFFSET));
    for (int32_t j = 0; j < 4; j += 2) {
        // A's row j, B's row j, A's row j + 1, B's row j + 1: 4 bytes each.
        __m128i rows = _mm_packus_epi16(quarter_row(pairs.at[j]), quarter_row(pairs.at[j + 1]));
        store4(row_at(plane_a, offset, stride, j), rows);
        store4(row_at(plane_b, offset, stride, j), _mm_srli_si128(rows, 4));
        store4(row_at(plane_a, offset, stride, j + 1), _mm_srli_si128(rows, 8));
        store4(row_at(plane_b, offset, stride, j + 1), _mm_srli_si128(rows, 12));
    }
}

}  // namespace mjframe
