// SPDX-License-Identifier: BSD-2-Clause
#include "frame/call_state.h"

#include "mjframe_helpers.h"

namespace mjframe {

void prepare_header_state(frame_info& info, quant_slots& quant) {
    info = frame_info{};
    info.restart_interval = -1;
    // Until the headers say otherwise.
    info.quant_selector = USUAL_SELECTORS;
    info.dc_selector = USUAL_SELECTORS;
    info.ac_selector = USUAL_SELECTORS;
    quant = quant_slots{};
}

void prepare_call_state(call_state& state) {
    prepare_header_state(state.info, state.quant);
    state.tables = table_choice::own_tables;
}

frame_geometry geometry_of(const frame_info& info) {
    // The parser has refused frames whose planes would not fit 2^31 - 1 bytes.
    const int32_t aligned_width = mjframe_aligned_width(info.comp_width[0]);
    const int32_t aligned_height = mjframe_aligned_height(info.comp_height[0], info.sampling_mode);
    return {aligned_width, aligned_height, aligned_width * aligned_height * 3 / 2};
}

}  // namespace mjframe
