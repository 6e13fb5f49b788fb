// The one MCU walk of both decoders (and of the reference decoders in the
// tests): segments and their restarts, the DC predictors, where each block
// of an MCU lands in the planes, and the inverse DCT of each block. What a
// path does differently, its symbol decoding and its bounds tests, comes
// from a block-decoder policy:
//
//   struct policy {
//       static constexpr int32_t DONE = ..., STOPPED = ...;  // results
//       reader begin_segment(const uint8_t* segment, int64_t segment_start);
//       bool begin_mcu(reader& r);  // false: a bounds test stopped the frame
//       size_t bit_position(const reader& r);  // bits consumed in the segment
//       template <int32_t C>        // 0 luma, 1 Cb, 2 Cr
//       block_kind block(reader& r, coef_block& coefs);
//   };
//
// The reader is a plain local of the walk that no policy takes the address
// of, so that its bit buffer stays in registers; a policy's block decoder is
// inlined into the walk, one instance per component.
#pragma once

#include <array>
#include <cstdint>

#include "api/mcu_job.h"
#include "api/types.h"
#include "idct/aan16.h"
#include "idct/dc_only.h"

namespace mjframe {

// DC_ONLY: no AC coefficient was stored, so the block is one sample value.
// WITH_AC may also be a block whose AC coefficients are all 0; the full
// inverse DCT gives the same bytes for it.
enum block_kind { BOUNDS_FAILED, DC_ONLY, WITH_AC };

template <typename Policy>
[[gnu::always_inline]] inline int32_t walk_mcus(const mcu_job& job, Policy& policy) {
    const std::array<scaled_quant_table, 3> quant = prepare_component_multipliers(job);
    const int32_t width = (job.luma_width + 15) / 16 * 16;
    const int32_t chroma_stride = width / 2;
    const int32_t mcus_per_row = width / 16;
    const int32_t blocks = job.luma_blocks_per_mcu;
    const int32_t all_chroma_rows = blocks == 4 ? 1 : 0;
    // Offsets of the luma blocks inside an MCU: left, right, then the row below.
    const int32_t block_offset[4] = {0, 8, 8 * width, 8 * width + 8};

    // Cleared once; after a block with AC coefficients the block is cleared
    // again, and a DC-only block leaves nothing but coefficient 0 behind
    // (and zeros), which every block writes.
    coef_block coefs{};
    int32_t column = 0;  // MCU column, carried across segments
    int32_t luma_offset = 0;
    int32_t chroma_offset = 0;
    for (int32_t s = 0; s < job.segment_count; ++s) {
        const int32_t n = mcus_in_segment(job, s);
        const int64_t segment_start = job.segment_offsets[s];
        auto reader = policy.begin_segment(job.scratch + segment_start, segment_start);
        int32_t predictor[3] = {0, 0, 0};
        const size_t bit_limit = segment_bit_limit(job, s);
        const bool limited = bit_limit != SIZE_MAX;  // a segment before the last
        for (int32_t m = 0; m < n; ++m) {
            if (limited && policy.bit_position(reader) >= bit_limit) return Policy::STOPPED;
            if (!policy.begin_mcu(reader)) return Policy::STOPPED;
            for (int32_t i = 0; i < blocks; ++i) {
                const block_kind kind = policy.template block<0>(reader, coefs);
                if (kind == BOUNDS_FAILED) return Policy::STOPPED;
                predictor[0] = static_cast<int16_t>(predictor[0] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[0]);
                const int32_t offset = luma_offset + block_offset[i];
                if (kind == DC_ONLY) {
                    idct_put_luma_dc_only(quant[0], coefs.c[0], job.y_plane, offset, width);
                } else {
                    idct_put_luma(quant[0], coefs, job.y_plane, offset, width);
                    clear_block(coefs);
                }
            }
            // Unrolled, so that each chroma block's decoder is its own instance
            // and reads its tables from registers rather than through c.
#pragma GCC unroll 2
            for (int32_t c = 1; c <= 2; ++c) {
                const block_kind kind = c == 1 ? policy.template block<1>(reader, coefs)
                                               : policy.template block<2>(reader, coefs);
                if (kind == BOUNDS_FAILED) return Policy::STOPPED;
                predictor[c] = static_cast<int16_t>(predictor[c] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[c]);
                uint8_t* plane = c == 1 ? job.u_plane : job.v_plane;
                if (kind == DC_ONLY) {
                    idct_put_chroma_dc_only(quant[c], coefs.c[0], plane, chroma_offset,
                                            chroma_stride, all_chroma_rows);
                } else {
                    idct_put_chroma(quant[c], coefs, plane, chroma_offset, chroma_stride,
                                    all_chroma_rows);
                    clear_block(coefs);
                }
            }
            luma_offset += 16;
            chroma_offset += 8;
            if (++column == mcus_per_row) {
                // Down to the next MCU row: 4L luma rows, 2L chroma rows.
                column = 0;
                luma_offset += (4 * blocks - 1) * width;
                chroma_offset += (2 * blocks - 1) * chroma_stride;
            }
        }
    }
    return Policy::DONE;
}

}  // namespace mjframe
