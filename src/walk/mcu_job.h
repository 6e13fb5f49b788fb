// SPDX-License-Identifier: BSD-2-Clause
// What the frame driver hands to either MCU decoder: the scratch copy of the
// entropy-coded segments, where each one starts, and the planes to fill.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "idct/coefficient_order.h"

namespace mjframe {

// Spare bytes after the scratch capacity, cleared, so that no load of the
// generic loop leaves the allocation. Its per-MCU bounds test guarantees
// only 4 bytes from the byte of the last consumed bit; one MCU holds at most
// 8 blocks (4:2:2 with stacked chroma; 4:4:4 has 6 at most) x 64 symbols (DC + 63 AC, each
// advancing the zigzag position) x 31 bits (16-bit code + 15 value bits) =
// 15872 bits = 1984 bytes, and the bit buffer loads 8 bytes from up to 63
// bits past its position: the last byte read lies at most 1996 bytes past
// the capacity.
inline constexpr int32_t SCRATCH_TAIL = 2048;

// The kernel set the MCU walk runs with: the build's baseline (SSE2, NEON or
// scalar), or AVX2 where the processor has it.
enum kernel_tier : int32_t { TIER_BASELINE = 0, TIER_AVX2 = 1 };

struct mcu_job {
    const uint8_t* scratch;
    int32_t readable_capacity;  // bytes of scratch the bounds tests allow reads up to
    int32_t segment_count;
    const uint32_t* segment_offsets;
    int32_t mcus_per_segment;
    int32_t luma_blocks_per_mcu;  // 4 for 4:2:0, 2 for 4:2:2
    int32_t luma_width;           // not rounded
    std::array<const quant_table*, 3> quant;  // of Y, Cb, Cr, in zigzag order
    uint8_t* y_plane;
    uint8_t* u_plane;
    uint8_t* v_plane;
    int32_t last_segment_mcus;  // 0: the last segment is full
    kernel_tier tier;
    // Each chroma component has two blocks per MCU, top and bottom half of
    // the MCU (with 4 luma blocks; 4:2:2 as FFmpeg writes it).
    bool stacked_chroma;
    mcu_layout layout = MCU_SUBSAMPLED;
    int32_t luma_block_columns = 2;  // 1 or 2; luma blocks per MCU row of blocks
};

// Luma size of one MCU of the job.
inline int32_t mcu_luma_width(const mcu_job& job) { return 8 * job.luma_block_columns; }
inline int32_t mcu_luma_height(const mcu_job& job) {
    return 8 * (job.luma_blocks_per_mcu / job.luma_block_columns);
}

// The dequantisation multipliers of Y, Cb and Cr, once per frame.
inline std::array<scaled_quant_table, 3> prepare_component_multipliers(const mcu_job& job) {
    return {prepare_multipliers(*job.quant[0]), prepare_multipliers(*job.quant[1]),
            prepare_multipliers(*job.quant[2])};
}

// MCUs in segment s: the last segment may be short.
inline int32_t mcus_in_segment(const mcu_job& job, int32_t s) {
    if (s == job.segment_count - 1 && job.last_segment_mcus != 0) return job.last_segment_mcus;
    return job.mcus_per_segment;
}

// The bits of segment s's own data: no MCU of the segment may end past
// them. An MCU that did would decode the bytes after them: the following
// segments' data, or after the last segment the zeros of the scratch tail,
// so that a frame that lost its tail or a packet from its middle would
// decode as whole. The last segment's data ends with the EOI's 0xFF, as
// extract_entropy_segments copies it.
inline size_t segment_bit_limit(const mcu_job& job, int32_t s) {
    return size_t{job.segment_offsets[s + 1] - job.segment_offsets[s]} * 8;
}

}  // namespace mjframe
