// SPDX-License-Identifier: BSD-2-Clause
#include "fastpath/standard_tables.h"

#include "huffman/decode_table.h"

namespace mjframe {

// Builds the DC and AC tables of slots 0 and 1 from the standard lists; the lane fill comes first
// because a build writes only its own lanes.
void build_standard_tables(huff_table_set& set) {
    fill_unused_lanes(set);
    build_huff_table(set.slots[SLOT_DC0], bits_vals_of(std_luma_dc));
    build_huff_table(set.slots[SLOT_DC1], bits_vals_of(std_chroma_dc));
    build_huff_table(set.slots[SLOT_AC0], bits_vals_of(std_luma_ac));
    build_huff_table(set.slots[SLOT_AC1], bits_vals_of(std_chroma_ac));
}

}  // namespace mjframe
