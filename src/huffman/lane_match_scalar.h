// SPDX-License-Identifier: BSD-2-Clause
// The scalar lane matcher, the reference of the family (lane_match.h).
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/types.h"
#include "huffman/lane_entries.h"

namespace mjframe {

// First-match scan: max(16, short_lanes) short lanes on the top 8 bits, then
// long_lanes long lanes on the top 16 bits.
inline int32_t decode_huff_symbol_scalar(const huff_table& table, uint32_t window) {
    const auto top8 = static_cast<uint8_t>(window >> 24);
    const int32_t short_lanes = std::max(16, table.short_lanes);
    for (int32_t i = 0; i < short_lanes; ++i) {
        if ((top8 & table.short_masks[i]) == table.short_codes[i]) return i;
    }
    const auto top16 = static_cast<uint16_t>(window >> 16);
    for (int32_t j = 0; j < table.long_lanes; ++j) {
        if ((top16 & table.long_masks[j]) == table.long_codes[j]) return long_lane_entry(table, j);
    }
    return unmatched_entry(table);
}

}  // namespace mjframe
