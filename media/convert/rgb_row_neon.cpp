// SPDX-License-Identifier: BSD-2-Clause
// The NEON RGB row: 16 pixels a step, exact as the scalar kernel. The matrix
// runs in 32-bit lanes through widening multiply-accumulates, the shift
// narrows back to 16 bits (every sum stays below 2^22, so no bit is lost)
// and vqmovun clamps as the scalar clamp does. A de-interleaving load splits
// luma into even and odd pixels, as the horizontal filter gives chroma;
// vzip and a 3-way interleaving store put the pixels back in order.
#include <arm_neon.h>

#include "convert/rgb_row.h"

namespace mjmedia {

namespace {

using namespace rgb_fixed;

// 3 x near + far for 8 samples.
inline int16x8_t vertical(const uint8_t* near, const uint8_t* far) {
    const uint16x8_t n3 = vmull_u8(vld1_u8(near), vdup_n_u8(3));
    return vreinterpretq_s16_u16(vaddw_u8(n3, vld1_u8(far)));
}

// Channel values of 8 pixels, int16, from the 32-bit sums of their halves.
inline int16x8_t narrow(int32x4_t lo, int32x4_t hi) {
    return vcombine_s16(vshrn_n_s32(lo, SHIFT), vshrn_n_s32(hi, SHIFT));
}

struct rgb8 {
    uint8x8_t r, g, b;
};

// R, G, B of 8 pixels from luma less 16 and chroma d, e.
inline rgb8 matrix(int16x8_t y, int16x8_t d, int16x8_t e) {
    const int32x4_t round = vdupq_n_s32(ROUND);
    const int32x4_t c0 = vmlal_n_s16(round, vget_low_s16(y), LUMA);
    const int32x4_t c1 = vmlal_n_s16(round, vget_high_s16(y), LUMA);
    const int16x4_t d0 = vget_low_s16(d), d1 = vget_high_s16(d);
    const int16x4_t e0 = vget_low_s16(e), e1 = vget_high_s16(e);
    const int16x8_t r = narrow(vmlal_n_s16(c0, e0, CR_R), vmlal_n_s16(c1, e1, CR_R));
    const int16x8_t g = narrow(vmlsl_n_s16(vmlsl_n_s16(c0, d0, CB_G), e0, CR_G),
                               vmlsl_n_s16(vmlsl_n_s16(c1, d1, CB_G), e1, CR_G));
    const int16x8_t b = narrow(vmlal_n_s16(c0, d0, CB_B), vmlal_n_s16(c1, d1, CB_B));
    return {vqmovun_s16(r), vqmovun_s16(g), vqmovun_s16(b)};
}

inline uint8x16_t in_order(uint8x8_t even, uint8x8_t odd) {
    const uint8x8x2_t z = vzip_u8(even, odd);
    return vcombine_u8(z.val[0], z.val[1]);
}

}  // namespace

void rgb_row_neon(const rgb_row_source& src, int16_t* columns, uint8_t* out) {
    const int32_t cw = (src.width + 1) / 2;
    int16_t* u = columns + 1;
    int16_t* v = u + cw + 2;
    int32_t i = 0;
    for (; i + 8 <= cw; i += 8) {
        vst1q_s16(u + i, vertical(src.u_near + i, src.u_far + i));
        vst1q_s16(v + i, vertical(src.v_near + i, src.v_far + i));
    }
    rgb_columns_scalar(src, i, cw, u, v);

    const int16x8_t zero = vdupq_n_s16(CHROMA_ZERO);
    const int16x8_t sixteen = vdupq_n_s16(16);
    int32_t x = 0;
    // x + 16 <= width keeps c + 8, the last column read, at most cw: a guard.
    for (; x + 16 <= src.width; x += 16) {
        const int16_t* cu = u + x / 2;
        const int16_t* cv = v + x / 2;
        // Pixel 2k takes 3 c[k] + c[k - 1], pixel 2k + 1 takes 3 c[k] + c[k + 1].
        const int16x8_t u3 = vsubq_s16(vmulq_n_s16(vld1q_s16(cu), 3), zero);
        const int16x8_t v3 = vsubq_s16(vmulq_n_s16(vld1q_s16(cv), 3), zero);
        const int16x8_t d_even = vaddq_s16(u3, vld1q_s16(cu - 1));
        const int16x8_t d_odd = vaddq_s16(u3, vld1q_s16(cu + 1));
        const int16x8_t e_even = vaddq_s16(v3, vld1q_s16(cv - 1));
        const int16x8_t e_odd = vaddq_s16(v3, vld1q_s16(cv + 1));
        const uint8x8x2_t luma = vld2_u8(src.y + x);
        const int16x8_t y_even = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(luma.val[0])), sixteen);
        const int16x8_t y_odd = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(luma.val[1])), sixteen);
        const rgb8 even = matrix(y_even, d_even, e_even);
        const rgb8 odd = matrix(y_odd, d_odd, e_odd);
        uint8x16x3_t px;
        px.val[0] = in_order(even.r, odd.r);
        px.val[1] = in_order(even.g, odd.g);
        px.val[2] = in_order(even.b, odd.b);
        vst3q_u8(out + 3 * static_cast<size_t>(x), px);
    }
    rgb_pixels_scalar(src, x, u, v, out);
}

}  // namespace mjmedia
