// SPDX-License-Identifier: BSD-2-Clause
#include "frame/call_state.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "parse/headers.h"

extern "C" int32_t get_frame_properties(int32_t data_size, const uint8_t* data,
                                        int32_t* out_buffer_size, int32_t* out_height,
                                        int32_t* out_width, int32_t* out_reserved1,
                                        int32_t* out_reserved2, int32_t* out_sampling_mode) {
    using namespace mjframe;
    call_state state;
    prepare_call_state(state);
    const int32_t result = parse_headers(data_size, data, state.quant, state.info,
                                         state.huff, state.tables);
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

extern "C" int32_t decode_frame(int32_t data_size, const uint8_t* data, uint32_t reserved,
                                uint8_t* out_frame) {
    (void)reserved;  // accepted, never read
    return mjframe::decode_frame_with(data_size, data, out_frame,
                                      mjframe::default_decode_options());
}
