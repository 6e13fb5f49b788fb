// SPDX-License-Identifier: BSD-2-Clause
// 16-bit fixed-point AAN inverse DCT with dequantisation, range conversion
// to limited range, and output into a plane: the kernel family. Each
// instruction set has its own file (aan16_scalar.cpp, aan16_sse2.cpp, ...);
// the scalar kernels are the reference, and every variant gives their bytes
// (tests/checkasm checks it). idct_put_luma and idct_put_chroma below are the
// one place that picks a build-time variant; baseline_kernels and
// avx2_kernels are the two sets the MCU walk runs with, and the frame driver
// picks between them at run time (mcu_job::tier).
#pragma once

#include <cstdint>

#include "base/types.h"

namespace mjframe {

// Writes 8 rows of 8 luma samples at plane + offset + r * stride.
using idct_luma_fn = void(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride);
// write_all_rows nonzero: 8 rows as for luma (chroma range). Zero: 4 rows,
// row j the rounded average of reconstructed rows 2j and 2j + 1.
using idct_chroma_fn = void(const scaled_quant_table& quant, const coef_block& coefs,
                            uint8_t* plane, int32_t offset, int32_t stride,
                            int32_t write_all_rows);

// 4:4:4 chroma into 4:2:0 planes: 4 rows of 4 samples. The rows are halved
// as by write_all_rows zero, then the columns of the result by the same
// rounded average, (a + b + 1) >> 1 on bytes: sample (j, i) is the mean of
// columns 2i and 2i + 1 of halved row j.
using idct_chroma_quarter_fn = void(const scaled_quant_table& quant, const coef_block& coefs,
                                    uint8_t* plane, int32_t offset, int32_t stride);

// Two blocks: A and B side by side (B at offset + 8) for luma, with one
// table; A into plane_a and B into plane_b at the same offset for chroma
// (Cb and Cr), each with its half of the paired multipliers.
using idct_luma_pair_fn = void(const scaled_quant_table& quant, const coef_block& a,
                               const coef_block& b, uint8_t* plane, int32_t offset,
                               int32_t stride);
using idct_chroma_pair_fn = void(const paired_quant_table& quant, const coef_block& a,
                                 const coef_block& b, uint8_t* plane_a, uint8_t* plane_b,
                                 int32_t offset, int32_t stride, int32_t write_all_rows);
// Two quartered chroma blocks, A into plane_a and B into plane_b at the
// same offset (Cb and Cr, or two blocks of one component 4 columns or 4
// rows apart).
using idct_chroma_quarter_pair_fn = void(const paired_quant_table& quant, const coef_block& a,
                                         const coef_block& b, uint8_t* plane_a, uint8_t* plane_b,
                                         int32_t offset, int32_t stride);

idct_luma_fn idct_put_luma_scalar;
idct_chroma_fn idct_put_chroma_scalar;
idct_chroma_quarter_fn idct_put_chroma_quarter_scalar;
// The pair kernels' twins: the single scalar kernel on each block.
idct_luma_pair_fn idct_put_luma_pair_scalar;
idct_chroma_pair_fn idct_put_chroma_pair_scalar;
idct_chroma_quarter_pair_fn idct_put_chroma_quarter_pair_scalar;
#if MJFRAME_USE_SSE2
idct_luma_fn idct_put_luma_sse2;
idct_chroma_fn idct_put_chroma_sse2;
idct_chroma_quarter_fn idct_put_chroma_quarter_sse2;
#endif

#if MJFRAME_USE_AVX2  // idct/aan16_avx2.cpp; only where the processor has AVX2
idct_luma_pair_fn idct_put_luma_pair_avx2;
idct_chroma_pair_fn idct_put_chroma_pair_avx2;
idct_chroma_quarter_pair_fn idct_put_chroma_quarter_pair_avx2;
#endif

#if MJFRAME_USE_NEON  // idct/aan16_neon.cpp
idct_luma_fn idct_put_luma_neon;
idct_chroma_fn idct_put_chroma_neon;
idct_chroma_quarter_fn idct_put_chroma_quarter_neon;
#endif

// The variant the decoders use, chosen at build time.
inline void idct_put_luma(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride) {
#if MJFRAME_USE_SSE2
    idct_put_luma_sse2(quant, coefs, plane, offset, stride);
#elif MJFRAME_USE_NEON
    idct_put_luma_neon(quant, coefs, plane, offset, stride);
#else
    idct_put_luma_scalar(quant, coefs, plane, offset, stride);
#endif
}

inline void idct_put_chroma(const scaled_quant_table& quant, const coef_block& coefs,
                            uint8_t* plane, int32_t offset, int32_t stride,
                            int32_t write_all_rows) {
#if MJFRAME_USE_SSE2
    idct_put_chroma_sse2(quant, coefs, plane, offset, stride, write_all_rows);
#elif MJFRAME_USE_NEON
    idct_put_chroma_neon(quant, coefs, plane, offset, stride, write_all_rows);
#else
    idct_put_chroma_scalar(quant, coefs, plane, offset, stride, write_all_rows);
#endif
}

inline void idct_put_chroma_quarter(const scaled_quant_table& quant, const coef_block& coefs,
                                    uint8_t* plane, int32_t offset, int32_t stride) {
#if MJFRAME_USE_SSE2
    idct_put_chroma_quarter_sse2(quant, coefs, plane, offset, stride);
#elif MJFRAME_USE_NEON
    idct_put_chroma_quarter_neon(quant, coefs, plane, offset, stride);
#else
    idct_put_chroma_quarter_scalar(quant, coefs, plane, offset, stride);
#endif
}

// The kernels of the MCU walk at each tier. The walk hands them blocks in
// pairs: two luma blocks side by side, or Cb and Cr with their multipliers
// in both forms (`single` for A and B, then `paired`); each set reads the
// form its kernels take.
struct baseline_kernels {
    static void luma(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                     int32_t offset, int32_t stride) {
        idct_put_luma(quant, coefs, plane, offset, stride);
    }
    static void chroma(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                       int32_t offset, int32_t stride, int32_t write_all_rows) {
        idct_put_chroma(quant, coefs, plane, offset, stride, write_all_rows);
    }
    static void luma_pair(const scaled_quant_table& quant, const coef_block& a,
                          const coef_block& b, uint8_t* plane, int32_t offset, int32_t stride) {
        idct_put_luma(quant, a, plane, offset, stride);
        idct_put_luma(quant, b, plane, offset + 8, stride);
    }
    static void chroma_pair(const scaled_quant_table& single_a, const scaled_quant_table& single_b,
                            const paired_quant_table&, const coef_block& a, const coef_block& b,
                            uint8_t* plane_a, uint8_t* plane_b, int32_t offset, int32_t stride,
                            int32_t write_all_rows) {
        idct_put_chroma(single_a, a, plane_a, offset, stride, write_all_rows);
        idct_put_chroma(single_b, b, plane_b, offset, stride, write_all_rows);
    }
    static void chroma_quarter(const scaled_quant_table& quant, const coef_block& coefs,
                               uint8_t* plane, int32_t offset, int32_t stride) {
        idct_put_chroma_quarter(quant, coefs, plane, offset, stride);
    }
    static void chroma_quarter_pair(const scaled_quant_table& single_a,
                                    const scaled_quant_table& single_b, const paired_quant_table&,
                                    const coef_block& a, const coef_block& b, uint8_t* plane_a,
                                    uint8_t* plane_b, int32_t offset, int32_t stride) {
        idct_put_chroma_quarter(single_a, a, plane_a, offset, stride);
        idct_put_chroma_quarter(single_b, b, plane_b, offset, stride);
    }
};

#if MJFRAME_USE_AVX2
// A lone block (its partner was DC-only) takes the baseline kernel.
struct avx2_kernels : baseline_kernels {
    static void luma_pair(const scaled_quant_table& quant, const coef_block& a,
                          const coef_block& b, uint8_t* plane, int32_t offset, int32_t stride) {
        idct_put_luma_pair_avx2(quant, a, b, plane, offset, stride);
    }
    static void chroma_pair(const scaled_quant_table&, const scaled_quant_table&,
                            const paired_quant_table& paired, const coef_block& a,
                            const coef_block& b, uint8_t* plane_a, uint8_t* plane_b,
                            int32_t offset, int32_t stride, int32_t write_all_rows) {
        idct_put_chroma_pair_avx2(paired, a, b, plane_a, plane_b, offset, stride,
                                  write_all_rows);
    }
    static void chroma_quarter_pair(const scaled_quant_table&, const scaled_quant_table&,
                                    const paired_quant_table& paired, const coef_block& a,
                                    const coef_block& b, uint8_t* plane_a, uint8_t* plane_b,
                                    int32_t offset, int32_t stride) {
        idct_put_chroma_quarter_pair_avx2(paired, a, b, plane_a, plane_b, offset, stride);
    }
};
#endif

}  // namespace mjframe
