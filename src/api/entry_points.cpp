// SPDX-License-Identifier: BSD-2-Clause
#include "frame/call_state.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "parse/headers.h"

// Parses just the frame header to report a picture's size and sampling, and passes decoding on to
// the driver with default options. Both entry points return DEC_OK or an error code.
extern "C" int32_t get_frame_properties(int32_t data_size, const uint8_t* data,
                                        int32_t* out_buffer_size, int32_t* out_height,
                                        int32_t* out_width, int32_t* out_reserved1,
                                        int32_t* out_reserved2, int32_t* out_sampling_mode) {
    using namespace mjframe;
    // The properties need no Huffman tables: neither the 8 KB set nor its
    // preparation, builds and comparison.
    frame_info info;
    quant_slots quant;
    // Has to run before the parse, which receives both records by reference; they are declared
    // above without initializers.
    prepare_header_state(info, quant);
    const int32_t result = parse_frame_header(data_size, data, quant, info);
    if (result != DEC_OK) return result;
    // Reached only after a successful parse, so a failed call leaves every output untouched. The
    // buffer size comes from the geometry, not from width times height.
    const frame_geometry g = geometry_of(info);
    *out_height = info.comp_height[0];
    *out_width = info.comp_width[0];
    *out_buffer_size = g.buffer_size;
    *out_reserved1 = 1;
    *out_reserved2 = 1;
    *out_sampling_mode = info.sampling_mode;
    return DEC_OK;
}

extern "C" int32_t decode_frame(int32_t data_size, const uint8_t* data, uint32_t reserved,
                                uint8_t* out_frame) {
    (void)reserved;  // accepted, never read
    return mjframe::decode_frame_with(data_size, data, out_frame,
                                      mjframe::default_decode_options());
}
