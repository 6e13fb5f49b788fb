#pragma once

#include <cstdint>

#include "api/types.h"

namespace mjframe {

// Spare bytes after the scratch capacity, cleared, so that no load of the
// generic loop leaves the allocation. Its per-MCU bounds test guarantees
// only 4 bytes from the byte of the last consumed bit; one MCU holds at most
// 6 blocks x 64 symbols (DC + 63 AC, each advancing the zigzag position) x
// 31 bits (16-bit code + 15 value bits) = 11904 bits = 1488 bytes, and the
// bit buffer loads 8 bytes from up to 63 bits past its position: the last
// byte read lies at most 1500 bytes past the capacity.
inline constexpr int32_t SCRATCH_TAIL = 1536;

// What both MCU decoders receive from the frame driver.
struct mcu_job {
    const uint8_t* scratch;
    int32_t data_size;  // scratch capacity the decoders may read up to
    int32_t segment_count;
    const uint32_t* segment_offsets;
    int32_t mcus_per_segment;
    int32_t luma_blocks_per_mcu;  // 4 for 4:2:0, 2 for 4:2:2
    int32_t luma_width;           // not rounded
    const quant_table* quant0;
    const quant_table* quant1;
    uint8_t* y_plane;
    uint8_t* u_plane;
    uint8_t* v_plane;
    int32_t last_segment_mcus;  // 0: the last segment is full
};

// Decodes every MCU with the frame's tables. Returns DEC_OK, or
// DEC_ERR_STREAM when fewer than 4 bytes remain at the start of an MCU.
int32_t decode_mcus_generic(const mcu_job& job, const huff_table& luma_dc,
                            const huff_table& luma_ac, const huff_table& chroma_dc,
                            const huff_table& chroma_ac);

// MCUs in segment s: the last segment may be short.
inline int32_t mcus_in_segment(const mcu_job& job, int32_t s) {
    if (s == job.segment_count - 1 && job.last_segment_mcus != 0) return job.last_segment_mcus;
    return job.mcus_per_segment;
}

}  // namespace mjframe
