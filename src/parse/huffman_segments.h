#pragma once

#include <cstdint>

#include "api/types.h"

namespace mjframe {

// Reads the tables of the DHT segment whose code byte is at data[pos] into
// `set`. On DEC_OK, `pos` becomes the index of the last byte read (the
// parser's new consumed_to). A segment whose tables run past data_size gives
// DEC_ERR_STREAM; a table with Tc or Th above 1 is skipped.
int32_t read_dht_segment(int32_t& pos, const uint8_t* data, int32_t data_size,
                         huff_table_set& set, bool& dht_seen);

// After the header walk: replaces the frame's tables by the standard ones and
// sets fast_path where the frame allows it.
void choose_huffman_tables(huff_table_set& set, int32_t& fast_path, bool dht_seen);

}  // namespace mjframe
