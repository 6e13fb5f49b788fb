// SPDX-License-Identifier: BSD-2-Clause
// The SSE2 AAN kernels: the scalar kernels' operations (aan16_scalar.cpp)
// on eight 16-bit lanes, giving the same bytes. Compiled only when the SSE2
// kernels are on (MJFRAME_SSE2).
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "idct/aan16.h"
#include "idct/aan16_constants.h"

namespace mjframe {

namespace {

// Eight 16-bit lanes per vector. Lane-wise add, sub, slli and mullo wrap
// like the scalar code; mulhi is the high half of the exact 32-bit product,
// so slli-by-2 then mulhi is exactly mul_k.

using vec = __m128i;
// Plain aggregates: std::array would drop the vector type's attributes.
struct vec8 {
    vec at[8];
};
struct vec4 {
    vec at[4];
};

inline vec add(vec a, vec b) { return _mm_add_epi16(a, b); }
inline vec sub(vec a, vec b) { return _mm_sub_epi16(a, b); }
inline vec mul_k(vec x, vec k) { return _mm_mulhi_epi16(_mm_slli_epi16(x, 2), k); }

inline vec k16(int32_t k) { return _mm_set1_epi16(static_cast<int16_t>(k)); }

// Hides a constant from the optimiser. GCC turns a multiply by a known
// vector into shifts and subtractions (six instructions for 110), which
// compete with the transposes for the shift and shuffle units; the plain
// multiply avoids that. (No measured figure is kept for the gain.)
inline vec opaque(vec v) {
    __asm__("" : "+x"(v));
    return v;
}

// The scalar transform on eight independent lanes.
inline void transform(vec8& v) {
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

// 8x8 transpose of 16-bit lanes by interleaving: 16-bit, then 32-bit, then
// 64-bit halves.
inline void transpose(vec8& v) {
    const vec a0 = _mm_unpacklo_epi16(v.at[0], v.at[1]);
    const vec a1 = _mm_unpackhi_epi16(v.at[0], v.at[1]);
    const vec a2 = _mm_unpacklo_epi16(v.at[2], v.at[3]);
    const vec a3 = _mm_unpackhi_epi16(v.at[2], v.at[3]);
    const vec a4 = _mm_unpacklo_epi16(v.at[4], v.at[5]);
    const vec a5 = _mm_unpackhi_epi16(v.at[4], v.at[5]);
    const vec a6 = _mm_unpacklo_epi16(v.at[6], v.at[7]);
    const vec a7 = _mm_unpackhi_epi16(v.at[6], v.at[7]);
    const vec b0 = _mm_unpacklo_epi32(a0, a2);
    const vec b1 = _mm_unpackhi_epi32(a0, a2);
    const vec b2 = _mm_unpacklo_epi32(a1, a3);
    const vec b3 = _mm_unpackhi_epi32(a1, a3);
    const vec b4 = _mm_unpacklo_epi32(a4, a6);
    const vec b5 = _mm_unpackhi_epi32(a4, a6);
    const vec b6 = _mm_unpacklo_epi32(a5, a7);
    const vec b7 = _mm_unpackhi_epi32(a5, a7);
    v.at[0] = _mm_unpacklo_epi64(b0, b4);
    v.at[1] = _mm_unpackhi_epi64(b0, b4);
    v.at[2] = _mm_unpacklo_epi64(b1, b5);
    v.at[3] = _mm_unpackhi_epi64(b1, b5);
    v.at[4] = _mm_unpacklo_epi64(b2, b6);
    v.at[5] = _mm_unpackhi_epi64(b2, b6);
    v.at[6] = _mm_unpacklo_epi64(b3, b7);
    v.at[7] = _mm_unpackhi_epi64(b3, b7);
}

struct range_constants {
    vec factor;
    vec bias;  // offset + 128
};

inline range_constants range(int32_t factor, int32_t offset) {
    return {opaque(k16(factor)), k16(offset + SAMPLE_BIAS)};
}

// Range conversion of transform outputs, still 16-bit, as the scalar
// to_sample: the byte packs clamp.
inline vec to_levels(vec p, range_constants rc) {
    return add(_mm_srai_epi16(_mm_mullo_epi16(_mm_srai_epi16(p, LEVEL_SHIFT), rc.factor), RANGE_SHIFT), rc.bias);
}

// Levels of the eight columns (v.at[k] column k, lane r row r) to bytes,
// transposed back to rows. Returns four vectors holding rows 2j (low 8
// bytes) and 2j + 1 (high 8).
inline vec4 column_levels_to_rows(const vec8& s) {
    // Saturating packs: clamp to 0..255. p0 holds column 0 (rows 0..7) then
    // column 1, and so on.
    const vec p0 = _mm_packus_epi16(s.at[0], s.at[1]);
    const vec p1 = _mm_packus_epi16(s.at[2], s.at[3]);
    const vec p2 = _mm_packus_epi16(s.at[4], s.at[5]);
    const vec p3 = _mm_packus_epi16(s.at[6], s.at[7]);
    // Columns 0,2 | 1,3 | 4,6 | 5,7 interleaved by row...
    const vec a0 = _mm_unpacklo_epi8(p0, p1);
    const vec a1 = _mm_unpackhi_epi8(p0, p1);
    const vec a2 = _mm_unpacklo_epi8(p2, p3);
    const vec a3 = _mm_unpackhi_epi8(p2, p3);
    // ...then columns 0..3 and 4..7 of rows 0..3 and 4..7 as 4-byte groups...
    const vec b0 = _mm_unpacklo_epi8(a0, a1);
    const vec b1 = _mm_unpackhi_epi8(a0, a1);
    const vec b2 = _mm_unpacklo_epi8(a2, a3);
    const vec b3 = _mm_unpackhi_epi8(a2, a3);
    // ...then whole rows, two per vector.
    return {{_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
             _mm_unpackhi_epi32(b1, b3)}};
}

// Dequantised rows: d.at[r] is row r, lane c column c.
inline vec8 dequantise(const scaled_quant_table& quant, const coef_block& coefs) {
    vec8 d;
    for (size_t r = 0; r < 8; ++r) {
        // Both tables are 16-byte aligned and rows are 16 bytes apart.
        const vec c = _mm_load_si128(reinterpret_cast<const vec*>(coefs.c.data() + 8 * r));
        const vec q = _mm_load_si128(reinterpret_cast<const vec*>(quant.m.data() + 8 * r));
        d.at[r] = _mm_mullo_epi16(c, q);
    }
    return d;
}

// Dequantise, columns, then rows, then the range conversion: the rows of
// 8-bit samples, two per vector.
[[gnu::always_inline]] inline vec4 reconstruct_sse2(const scaled_quant_table& quant,
                                                    const coef_block& coefs, range_constants rc) {
    vec8 v = dequantise(quant, coefs);
    transform(v);  // columns: lane c of v.at[r] is row r, column c
    transpose(v);
    transform(v);  // rows: lane r of v.at[c] is row r
    for (auto& p : v.at) p = to_levels(p, rc);
    return column_levels_to_rows(v);
}

// On x86-64 GCC turns this into one movq, or one movhps for a high half.
inline void store_low8(uint8_t* dest, vec v) {
#if defined(__x86_64__)
    const int64_t bytes = _mm_cvtsi128_si64(v);
#else  // 32-bit x86 has no _mm_cvtsi128_si64: the 8 bytes as a double
    const double bytes = _mm_cvtsd_f64(_mm_castsi128_pd(v));
#endif
    std::memcpy(dest, &bytes, 8);
}

inline void store_rows(const vec4& pairs, uint8_t* plane, int32_t offset, int32_t stride) {
    for (int32_t j = 0; j < 4; ++j) {
        const vec pair = pairs.at[j];
        store_low8(row_at(plane, offset, stride, 2 * j), pair);
        store_low8(row_at(plane, offset, stride, 2 * j + 1), _mm_unpackhi_epi64(pair, pair));
    }
}

// avg_epu8 is (a + b + 1) >> 1, as for the scalar halving.
inline void store_halved(const vec4& pairs, uint8_t* plane, int32_t offset, int32_t stride) {
    for (int32_t j = 0; j < 4; ++j) {
        const vec pair = pairs.at[j];
        store_low8(row_at(plane, offset, stride, j),
                   _mm_avg_epu8(pair, _mm_unpackhi_epi64(pair, pair)));
    }
}

inline void store4(uint8_t* dest, vec v) {
    const int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(dest, &bytes, 4);
}

// Rows 2j and 2j + 1 of each of two vectors halved to row j, then the
// columns of the result: each 16-bit lane's two bytes averaged (avg_epu16
// rounds as avg_epu8 does, (a + b + 1) >> 1). Gives rows j0 and j1 of
// 4 samples, in the low 8 bytes.
inline vec quarter_two_rows(vec pair0, vec pair1) {
    const vec halved = _mm_unpacklo_epi64(_mm_avg_epu8(pair0, _mm_unpackhi_epi64(pair0, pair0)),
                                          _mm_avg_epu8(pair1, _mm_unpackhi_epi64(pair1, pair1)));
    const vec even = _mm_and_si128(halved, _mm_set1_epi16(0x00FF));
    const vec odd = _mm_srli_epi16(halved, 8);
    return _mm_avg_epu16(even, odd);
}

inline void store_quartered(const vec4& pairs, uint8_t* plane, int32_t offset, int32_t stride) {
    // Rows 0..3 of 4 bytes each, in order.
    vec rows = _mm_packus_epi16(quarter_two_rows(pairs.at[0], pairs.at[1]),
                                quarter_two_rows(pairs.at[2], pairs.at[3]));
    for (int32_t j = 0; j < 4; ++j) {
        store4(row_at(plane, offset, stride, j), rows);
        rows = _mm_srli_si128(rows, 4);
    }
}

}  // namespace

void idct_put_luma_sse2(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                        int32_t offset, int32_t stride) {
    store_rows(reconstruct_sse2(quant, coefs, range(LUMA_FACTOR, LUMA_OFFSET)), plane, offset,
               stride);
}

void idct_put_chroma_sse2(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride, int32_t write_all_rows) {
    const vec4 pairs = reconstruct_sse2(quant, coefs, range(CHROMA_FACTOR, CHROMA_OFFSET));
    if (write_all_rows != 0) {
        store_rows(pairs, plane, offset, stride);
    } else {
        store_halved(pairs, plane, offset, stride);
    }
}

void idct_put_chroma_quarter_sse2(const scaled_quant_table& quant, const coef_block& coefs,
                                  uint8_t* plane, int32_t offset, int32_t stride) {
    store_quartered(reconstruct_sse2(quant, coefs, range(CHROMA_FACTOR, CHROMA_OFFSET)), plane,
                    offset, stride);
}

}  // namespace mjframe
