// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <array>
#include <cstdint>

#include "base/types.h"
#include "parse/huffman_segments.h"

namespace mjframe {

// Everything one entry-point call works on; lives in the call's own storage.
struct call_state {
    frame_info info;
    quant_slots quant;  // slot n: Tq n (a Tq above 3: slot 1)
    huff_table_set huff;
    table_choice tables;  // the parser's choice; the fast path takes the standard ones
};

// frame_info zeroed with restart_interval -1 (no DRI) and the usual table
// selectors (Y 0, Cb and Cr 1), quant slots zeroed (a frame without DQT
// decodes with zero multipliers). The table set is left to parse_headers,
// which prepares it only for a frame with tables of its own.
void prepare_call_state(call_state& state);

// The part of prepare_call_state that a header walk without Huffman tables
// (parse_frame_header) needs.
void prepare_header_state(frame_info& info, quant_slots& quant);

// The quant slot of Y, Cb and Cr, as their SOF0 selectors name them.
inline std::array<const quant_table*, 3> component_quant_tables(const call_state& state) {
    std::array<const quant_table*, 3> tables{};
    for (size_t k = 0; k < 3; ++k) {
        // The parser leaves slot numbers 0..3; the mask keeps any value inside.
        tables[k] = &state.quant[static_cast<size_t>(state.info.quant_selector[k] & 3)];
    }
    return tables;
}

// Output geometry of a parsed frame: luma plane rounded up to whole MCUs.
struct frame_geometry {
    int32_t aligned_width;
    int32_t aligned_height;
    int32_t buffer_size;  // aligned_width * aligned_height * 3 / 2
};
frame_geometry geometry_of(const frame_info& info);

}  // namespace mjframe
