// SPDX-License-Identifier: BSD-2-Clause
// NEON twins of the inverse DCT kernels in aan16.cpp: the same operations
// on eight 16-bit lanes, so the same bytes for every input. Built on
// aarch64 when MJFRAME_NEON is on.
#include "idct/aan16.h"
#include "idct/aan16_constants.h"

#if MJFRAME_USE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstring>

namespace mjframe {

namespace {

// The transform's constants and range conversion (idct/aan16_constants.h),
// with each component's offset and the sample bias folded into one term.
constexpr int16_t LUMA_BIAS = LUMA_OFFSET + SAMPLE_BIAS;
constexpr int16_t CHROMA_BIAS = CHROMA_OFFSET + SAMPLE_BIAS;

using vec = int16x8_t;
struct vec8 {
    vec at[8];
};

// High half of wrap(4x) * K. vqdmulh is (2 a b) >> 16, so it takes K / 2
// (every K is even); it saturates only for -32768 times -32768, and no
// K / 2 is -32768.
inline vec mul_k(vec x, int16_t k) { return vqdmulhq_n_s16(vshlq_n_s16(x, 2), k / 2); }

// The scalar transform on eight independent lanes; add and sub wrap.
inline void transform(vec8& v) {
    const vec x0 = v.at[0], x1 = v.at[1], x2 = v.at[2], x3 = v.at[3];
    const vec x4 = v.at[4], x5 = v.at[5], x6 = v.at[6], x7 = v.at[7];

    const vec e10 = vaddq_s16(x0, x4);
    const vec e11 = vsubq_s16(x0, x4);
    const vec e13 = vaddq_s16(x2, x6);
    const vec e12 = vsubq_s16(mul_k(vsubq_s16(x2, x6), K1), e13);
    const vec e0 = vaddq_s16(e10, e13);
    const vec e3 = vsubq_s16(e10, e13);
    const vec e1 = vaddq_s16(e11, e12);
    const vec e2 = vsubq_s16(e11, e12);

    const vec z13 = vaddq_s16(x5, x3);
    const vec z10 = vsubq_s16(x5, x3);
    const vec z11 = vaddq_s16(x1, x7);
    const vec z12 = vsubq_s16(x1, x7);
    const vec o7 = vaddq_s16(z11, z13);
    const vec o11 = mul_k(vsubq_s16(z11, z13), K1);
    const vec z5 = mul_k(vaddq_s16(z10, z12), K2);
    const vec o10 = vsubq_s16(mul_k(z12, K3), z5);
    const vec o12 = vaddq_s16(vsubq_s16(mul_k(z10, K4), z10), z5);
    const vec o6 = vsubq_s16(o12, o7);
    const vec o5 = vsubq_s16(o11, o6);
    const vec o4 = vaddq_s16(o10, o5);

    v.at[0] = vaddq_s16(e0, o7);
    v.at[7] = vsubq_s16(e0, o7);
    v.at[1] = vaddq_s16(e1, o6);
    v.at[6] = vsubq_s16(e1, o6);
    v.at[2] = vaddq_s16(e2, o5);
    v.at[5] = vsubq_s16(e2, o5);
    v.at[4] = vaddq_s16(e3, o4);
    v.at[3] = vsubq_s16(e3, o4);
}

inline int16x8_t trn1_32(vec a, vec b) {
    return vreinterpretq_s16_s32(vtrn1q_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
inline int16x8_t trn2_32(vec a, vec b) {
    return vreinterpretq_s16_s32(vtrn2q_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
inline int16x8_t trn1_64(vec a, vec b) {
    return vreinterpretq_s16_s64(vtrn1q_s64(vreinterpretq_s64_s16(a), vreinterpretq_s64_s16(b)));
}
inline int16x8_t trn2_64(vec a, vec b) {
    return vreinterpretq_s16_s64(vtrn2q_s64(vreinterpretq_s64_s16(a), vreinterpretq_s64_s16(b)));
}

// 8x8 transpose of 16-bit lanes: pairs of lanes, then of 32-bit groups,
// then of 64-bit halves.
inline void transpose(vec8& v) {
    const vec a0 = vtrn1q_s16(v.at[0], v.at[1]), a1 = vtrn2q_s16(v.at[0], v.at[1]);
    const vec a2 = vtrn1q_s16(v.at[2], v.at[3]), a3 = vtrn2q_s16(v.at[2], v.at[3]);
    const vec a4 = vtrn1q_s16(v.at[4], v.at[5]), a5 = vtrn2q_s16(v.at[4], v.at[5]);
    const vec a6 = vtrn1q_s16(v.at[6], v.at[7]), a7 = vtrn2q_s16(v.at[6], v.at[7]);
    // Columns 0 and 4 (b0, b4), 2 and 6 (b2, b6), 1 and 5, 3 and 7, of rows
    // 0..3 (b0..b3) and 4..7 (b4..b7).
    const vec b0 = trn1_32(a0, a2), b2 = trn2_32(a0, a2);
    const vec b1 = trn1_32(a1, a3), b3 = trn2_32(a1, a3);
    const vec b4 = trn1_32(a4, a6), b6 = trn2_32(a4, a6);
    const vec b5 = trn1_32(a5, a7), b7 = trn2_32(a5, a7);
    v.at[0] = trn1_64(b0, b4);
    v.at[4] = trn2_64(b0, b4);
    v.at[1] = trn1_64(b1, b5);
    v.at[5] = trn2_64(b1, b5);
    v.at[2] = trn1_64(b2, b6);
    v.at[6] = trn2_64(b2, b6);
    v.at[3] = trn1_64(b3, b7);
    v.at[7] = trn2_64(b3, b7);
}

// Dequantise (wrapping products), columns, rows, then the range conversion
// wrap((p >> 5) * factor) >> 7 plus the bias, saturated to bytes: row r of
// the block in rows[r].
inline void reconstruct(const scaled_quant_table& quant, const coef_block& coefs, int16_t factor,
                        int16_t bias, uint8x8_t (&rows)[8]) {
    vec8 v;
    for (size_t r = 0; r < 8; ++r) {
        v.at[r] = vmulq_s16(vld1q_s16(coefs.c.data() + 8 * r), vld1q_s16(quant.m.data() + 8 * r));
    }
    transform(v);  // columns: lane c of v.at[r] is row r, column c
    transpose(v);
    transform(v);  // rows: lane r of v.at[c] is row r
    transpose(v);  // back to rows
    const vec f = vdupq_n_s16(factor), b = vdupq_n_s16(bias);
    for (size_t r = 0; r < 8; ++r) {
        const vec level = vaddq_s16(vshrq_n_s16(vmulq_s16(vshrq_n_s16(v.at[r], LEVEL_SHIFT), f), RANGE_SHIFT), b);
        rows[r] = vqmovun_s16(level);
    }
}

}  // namespace

void idct_put_luma_neon(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                        int32_t offset, int32_t stride) {
    uint8x8_t rows[8];
    reconstruct(quant, coefs, LUMA_FACTOR, LUMA_BIAS, rows);
    for (int32_t r = 0; r < 8; ++r) vst1_u8(row_at(plane, offset, stride, r), rows[r]);
}

void idct_put_chroma_neon(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride, int32_t write_all_rows) {
    uint8x8_t rows[8];
    reconstruct(quant, coefs, CHROMA_FACTOR, CHROMA_BIAS, rows);
    if (write_all_rows != 0) {
        for (int32_t r = 0; r < 8; ++r) vst1_u8(row_at(plane, offset, stride, r), rows[r]);
    } else {
        // vrhadd is (a + b + 1) >> 1, as for the scalar halving.
        for (int32_t j = 0; j < 4; ++j) {
            vst1_u8(row_at(plane, offset, stride, j), vrhadd_u8(rows[2 * j], rows[2 * j + 1]));
        }
    }
}

void idct_put_chroma_quarter_neon(const scaled_quant_table& quant, const coef_block& coefs,
                                  uint8_t* plane, int32_t offset, int32_t stride) {
    uint8x8_t rows[8];
    reconstruct(quant, coefs, CHROMA_FACTOR, CHROMA_BIAS, rows);
    for (int32_t j = 0; j < 4; j += 2) {
        // Rows halved by vrhadd, then pairs of columns summed (vpaddl) and
        // halved with rounding (vrshrn): (a + b + 1) >> 1 both times.
        const uint16x4_t sum0 = vpaddl_u8(vrhadd_u8(rows[2 * j], rows[2 * j + 1]));
        const uint16x4_t sum1 = vpaddl_u8(vrhadd_u8(rows[2 * j + 2], rows[2 * j + 3]));
        const uint32x2_t quarter = vreinterpret_u32_u8(vrshrn_n_u16(vcombine_u16(sum0, sum1), 1));
        const uint32_t row0 = vget_lane_u32(quarter, 0);
        const uint32_t row1 = vget_lane_u32(quarter, 1);
        std::memcpy(row_at(plane, offset, stride, j), &row0, 4);
        std::memcpy(row_at(plane, offset, stride, j + 1), &row1, 4);
    }
}

}  // namespace mjframe

#endif
