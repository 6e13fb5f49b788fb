// SPDX-License-Identifier: BSD-2-Clause
// The work bound of fuzz/README.md per MCU layout, shared by the frame fuzz
// targets: the blocks an MCU holds (each takes at least two bits) and the
// bytes it may write. A layout of 8-column MCUs whose row ends 8 columns
// before the plane does also fills those columns at the row's end: at most
// one more MCU's bytes for each MCU decoded.
#pragma once

#include <cstdint>

#include "frame/call_state.h"
#include "parse/headers.h"

struct mcu_work {
    int64_t blocks;
    int64_t bytes;
};

// For a frame get_frame_properties accepted with sampling mode `mode`.
inline mcu_work work_of_frame(int32_t size, const uint8_t* data, int32_t mode) {
    mjframe::frame_info info;
    mjframe::quant_slots quant;
    mjframe::prepare_header_state(info, quant);
    mjframe::parse_frame_header(size, data, quant, info);
    // 4:2:0 and 4:2:2 (FFmpeg's 4:2:2 counted as 4:2:0, a looser bound).
    if (info.layout == mjframe::MCU_SUBSAMPLED) {
        const int64_t blocks = mode == 0 ? 6 : 4;
        return {blocks, (blocks - 2) * 64 * 3 / 2};
    }
    const int64_t columns = info.luma_block_columns;
    const int64_t luma = info.luma_blocks_per_mcu;
    const int64_t mcu_width = 8 * columns;
    const int64_t per_row = (info.comp_width[0] + mcu_width - 1) / mcu_width;
    const bool padded = per_row * mcu_width != mjframe::geometry_of(info).aligned_width;
    const int64_t blocks = info.layout == mjframe::MCU_GREY ? 1 : 3 * luma;
    return {blocks, luma * 64 * 3 / 2 * (padded ? 2 : 1)};
}
