// 16-bit fixed-point AAN inverse DCT with dequantisation, range conversion
// to limited range, and output into a plane: the kernel family. Each
// instruction set has its own file (aan16_scalar.cpp, aan16_sse2.cpp, ...);
// the scalar kernels are the reference, and every variant gives their bytes
// (tests/checkasm checks it). idct_put_luma and idct_put_chroma below are the
// one place that picks a variant.
#pragma once

#include <cstdint>

#include "api/types.h"

namespace mjframe {

// Writes 8 rows of 8 luma samples at plane + offset + r * stride.
using idct_luma_fn = void(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride);
// write_all_rows nonzero: 8 rows as for luma (chroma range). Zero: 4 rows,
// row j the rounded average of reconstructed rows 2j and 2j + 1.
using idct_chroma_fn = void(const scaled_quant_table& quant, const coef_block& coefs,
                            uint8_t* plane, int32_t offset, int32_t stride,
                            int32_t write_all_rows);

idct_luma_fn idct_put_luma_scalar;
idct_chroma_fn idct_put_chroma_scalar;
#if MJFRAME_USE_SSE2
idct_luma_fn idct_put_luma_sse2;
idct_chroma_fn idct_put_chroma_sse2;
#endif

#if MJFRAME_USE_NEON  // idct/aan16_neon.cpp
idct_luma_fn idct_put_luma_neon;
idct_chroma_fn idct_put_chroma_neon;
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

}  // namespace mjframe
