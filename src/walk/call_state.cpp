// SPDX-License-Identifier: BSD-2-Clause
#include "walk/call_state.h"

#include "huffman/decode_table.h"

namespace mjframe {

void prepare_call_state(call_state& state) {
    state.info = frame_info{};
    state.info.restart_interval = -1;
    // Until the headers say otherwise.
    state.info.quant_selector = USUAL_SELECTORS;
    state.info.dc_selector = USUAL_SELECTORS;
    state.info.ac_selector = USUAL_SELECTORS;
    state.quant = quant_slots{};
    prepare_huff_table_set(state.huff);
    state.fast_path = 0;
}

frame_geometry geometry_of(const frame_info& info) {
    // The parser has refused frames whose planes would not fit 2^31 - 1 bytes.
    const int32_t aligned_width = (info.comp_width[0] + 15) / 16 * 16;
    const int32_t row_unit = info.sampling_mode == SAMPLING_420 ? 16 : 8;
    const int32_t aligned_height = (info.comp_height[0] + row_unit - 1) / row_unit * row_unit;
    return {aligned_width, aligned_height, aligned_width * aligned_height * 3 / 2};
}

}  // namespace mjframe
