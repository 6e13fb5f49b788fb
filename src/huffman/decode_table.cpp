// SPDX-License-Identifier: BSD-2-Clause
#include "huffman/decode_table.h"

#include <cstddef>

#include "base/checked_memory.h"

namespace mjframe {

// Zeroing must precede the fill: codes left 0 under zero masks would match every window.
void prepare_huff_table_set(huff_table_set& set) {
    memset_s(bytes_of(set), sizeof set, 0);
    fill_unused_lanes(set);
}

}  // namespace mjframe
