// 16-bit fixed-point AAN inverse DCT with dequantisation, range conversion
// to limited range, and output into a plane. The scalar kernels are the
// reference; vector twins give identical bytes.
#pragma once

#include <cstdint>

#include "api/types.h"

namespace mjframe {

// Writes 8 rows of 8 luma samples at plane + offset + r * stride.
void idct_put_luma(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                   int32_t offset, int32_t stride);
// write_all_rows nonzero: 8 rows as for luma (chroma range). Zero: 4 rows,
// row j the rounded average of reconstructed rows 2j and 2j + 1.
void idct_put_chroma(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                     int32_t offset, int32_t stride, int32_t write_all_rows);

void idct_put_luma_scalar(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride);
void idct_put_chroma_scalar(const scaled_quant_table& quant, const coef_block& coefs,
                            uint8_t* plane, int32_t offset, int32_t stride,
                            int32_t write_all_rows);

#if MJFRAME_USE_SSE2
void idct_put_luma_sse2(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                        int32_t offset, int32_t stride);
void idct_put_chroma_sse2(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride, int32_t write_all_rows);
#endif

#if MJFRAME_USE_NEON  // idct/aan16_neon.cpp
void idct_put_luma_neon(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                        int32_t offset, int32_t stride);
void idct_put_chroma_neon(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride, int32_t write_all_rows);
#endif

}  // namespace mjframe
