// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

#include "base/types.h"

namespace mjframe {

// Where a header walk puts its DHT tables. The set is prepared only at the
// first table that is not the standard one of its slot; until then standard
// tables are only noted, so a frame with the standard tables (or none)
// never touches the 8 KB set.
struct dht_target {
    huff_table_set* set;      // nullptr: the tables are walked and bounded only
    bool prepared;            // the set is in the builder's prepared state
    uint32_t filled_slots;    // bit s: a table was built (or noted) for slot s
    uint32_t noted_standard;  // bit s: slot s has the standard table, not yet written
};

// Reads the tables of the DHT segment whose code byte is at data[pos] into
// `target`. On DEC_OK, `pos` becomes the index of the last byte read (the
// parser's new consumed_to). A segment whose tables run past data_size gives
// DEC_ERR_STREAM; a table with Tc or Th above 1 is skipped. Refused tables
// fill nothing.
int32_t read_dht_segment(int32_t& pos, const uint8_t* data, int32_t data_size,
                         dht_target& target);

// Which Huffman tables a frame decodes with, and why: chosen once, by
// choose_huffman_tables, and only read after that (the frame driver takes
// the path by it, the inspection names it).
enum class table_choice : int32_t {
    no_tables,        // no DHT segment: the standard tables
    standard_tables,  // its own tables are the standard ones, in the usual places
    own_tables,       // tables of its own, in the usual places
    own_selectors,    // its scan names tables in other than the usual places
};

// The standard tables in the usual places: what the fast path decodes with.
constexpr bool uses_standard_tables(table_choice c) {
    return c == table_choice::no_tables || c == table_choice::standard_tables;
}

// After the header walk: gives every slot no DHT filled its standard table,
// then chooses. A frame takes the standard tables when its set equals the
// standard one and its scan selects the usual mapping, and keeps its own
// tables and selectors otherwise; an "AVI1" APP0 changes nothing (a frame
// without DHT has the standard set by the rule above). `dht_seen`: the
// frame has a DHT segment.
// The target's set ends holding the tables chosen, except that a choice of
// the standard tables in the usual places leaves a set that was never
// prepared as it is unless `standard_set_wanted`: the fast path reads no set.
table_choice choose_huffman_tables(dht_target& target, const frame_info& info, bool dht_seen,
                                   bool standard_set_wanted);

}  // namespace mjframe
