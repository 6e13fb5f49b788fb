// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

#include "base/types.h"
#include "parse/huffman_segments.h"
#include "parse/refusal.h"

namespace mjframe {

// What the header walk saw beyond the records it fills; read by the
// inspection, which explains a frame's path, notes and refusal.
struct header_notes {
    bool avi1_seen;
    bool dht_seen;
    bool itu601_seen;  // FFmpeg's "CS=ITU601" comment: limited-range input
    refusal_record refusal;  // why the walk refused; cause none when it did not
};

// Walks the marker segments from SOI to the first scan header. Fills `info`,
// the four quant slots (a slot no DQT filled resolved as the components see
// it) and `set` (prepared here when the frame has tables of its own), and
// chooses the tables the frame decodes with (`tables`,
// choose_huffman_tables). When the choice is the standard tables in the
// usual places, `set` holds them only if `standard_set_wanted` (the fast
// path reads no set). Returns DEC_OK, DEC_ERR_SAMPLING or DEC_ERR_STREAM;
// `notes`, when given, is filled either way. Never reads at or beyond
// data[data_size].
int32_t parse_headers(int32_t data_size, const uint8_t* data, quant_slots& quant,
                      frame_info& info, huff_table_set& set, table_choice& tables,
                      header_notes* notes = nullptr, bool standard_set_wanted = true);

// What get_frame_properties needs of parse_headers: the same walk, checks,
// result and `info`, but no Huffman table is built or chosen (the DHT
// segments are walked and bounded all the same), so that a caller needs no
// prepared table set.
int32_t parse_frame_header(int32_t data_size, const uint8_t* data, quant_slots& quant,
                           frame_info& info);

}  // namespace mjframe
