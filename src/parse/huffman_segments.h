// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

#include "base/types.h"

namespace mjframe {

// Reads the tables of the DHT segment whose code byte is at data[pos] into
// `set`. On DEC_OK, `pos` becomes the index of the last byte read (the
// parser's new consumed_to). A segment whose tables run past data_size gives
// DEC_ERR_STREAM; a table with Tc or Th above 1 is skipped. Sets bit s of
// `filled_slots` for every table built into slot s (refused tables fill
// nothing).
int32_t read_dht_segment(int32_t& pos, const uint8_t* data, int32_t data_size,
                         huff_table_set& set, uint32_t& filled_slots);

// After the header walk: gives every slot no DHT filled its standard table,
// then chooses the path. An "AVI1" frame (fast_path already 1) takes the
// standard tables and the usual selectors; any other frame takes the fast
// path when its set equals the standard one and its scan selects the usual
// mapping, and keeps its own tables and selectors otherwise.
void choose_huffman_tables(huff_table_set& set, uint32_t filled_slots, frame_info& info,
                           int32_t& fast_path);

}  // namespace mjframe
