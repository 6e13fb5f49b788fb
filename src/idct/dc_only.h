// SPDX-License-Identifier: BSD-2-Clause
// Blocks whose only nonzero coefficient is the DC one. Both transform
// passes leave such a block unchanged (every butterfly sees one nonzero
// input, every constant multiply a zero), so all 64 outputs equal the
// dequantised DC value and the block is one sample value: these kernels
// write exactly the bytes idct_put_luma / idct_put_chroma would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/types.h"
#include "idct/aan16_constants.h"

namespace mjframe {

// The kernels' range conversion of the one output value.
inline uint8_t dc_only_sample(int16_t dc, int16_t dc_multiplier, int32_t factor, int32_t offset) {
    const int32_t level = static_cast<int16_t>(dc * dc_multiplier) >> LEVEL_SHIFT;
    const int32_t v = (static_cast<int16_t>(level * factor) >> RANGE_SHIFT) + offset + SAMPLE_BIAS;
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

inline uint8_t dc_only_luma_sample(int16_t dc, int16_t dc_multiplier) {
    return dc_only_sample(dc, dc_multiplier, LUMA_FACTOR, LUMA_OFFSET);
}

inline uint8_t dc_only_chroma_sample(int16_t dc, int16_t dc_multiplier) {
    return dc_only_sample(dc, dc_multiplier, CHROMA_FACTOR, CHROMA_OFFSET);
}

inline void fill_rows(uint8_t* plane, int32_t offset, int32_t stride, int32_t rows, uint8_t value) {
    for (int32_t r = 0; r < rows; ++r) std::memset(row_at(plane, offset, stride, r), value, 8);
}

// `rows` rows of `columns` bytes.
inline void fill_rows(uint8_t* plane, int32_t offset, int32_t stride, int32_t rows,
                      int32_t columns, uint8_t value) {
    for (int32_t r = 0; r < rows; ++r) {
        std::memset(row_at(plane, offset, stride, r), value, static_cast<size_t>(columns));
    }
}

// The chroma of a grey picture: no colour in any player.
inline constexpr uint8_t NEUTRAL_CHROMA = 128;

[[gnu::always_inline]] inline void idct_put_luma_dc_only(const scaled_quant_table& quant, int16_t dc, uint8_t* plane,
                                  int32_t offset, int32_t stride) {
    fill_rows(plane, offset, stride, 8, dc_only_luma_sample(dc, quant.m[0]));
}

// Averaging two equal rows gives the same row, so the halved form is 4 rows.
[[gnu::always_inline]] inline void idct_put_chroma_dc_only(const scaled_quant_table& quant, int16_t dc, uint8_t* plane,
                                    int32_t offset, int32_t stride, int32_t write_all_rows) {
    fill_rows(plane, offset, stride, write_all_rows != 0 ? 8 : 4, dc_only_chroma_sample(dc, quant.m[0]));
}

// Averaging equal samples gives the same sample: 4 rows of 4.
[[gnu::always_inline]] inline void idct_put_chroma_quarter_dc_only(const scaled_quant_table& quant, int16_t dc,
                                            uint8_t* plane, int32_t offset, int32_t stride) {
    fill_rows(plane, offset, stride, 4, 4, dc_only_chroma_sample(dc, quant.m[0]));
}

}  // namespace mjframe
