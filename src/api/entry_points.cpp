// SPDX-License-Identifier: BSD-2-Clause
#include "api/call_state.h"
#include "huffman/decode_table.h"
#include "mjframe.h"
#include "parse/headers.h"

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

extern "C" int32_t get_frame_properties(int32_t data_size, const uint8_t* data,
                                        int32_t* out_buffer_size, int32_t* out_height,
                                        int32_t* out_width, int32_t* out_reserved1,
                                        int32_t* out_reserved2, int32_t* out_sampling_mode) {
    using namespace mjframe;
    call_state state;
    prepare_call_state(state);
    const int32_t result = parse_headers(data_size, data, state.quant, state.info,
                                         state.huff, state.fast_path);
    if (result != DEC_OK) return result;
    const frame_geometry g = geometry_of(state.info);
    *out_height = state.info.comp_height[0];
    *out_width = state.info.comp_width[0];
    *out_buffer_size = g.buffer_size;
    *out_reserved1 = 1;
    *out_reserved2 = 1;
    *out_sampling_mode = state.info.sampling_mode;
    return DEC_OK;
}
