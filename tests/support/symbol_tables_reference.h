// SPDX-License-Identifier: BSD-2-Clause
// The generic loop's symbol tables as they were first built: the lane scan
// run for every 10-bit prefix, and every second-level word decoded by the
// matcher. Slow but plainly right; the library's builder, which fills each
// code's range of windows instead, must give the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/types.h"
#include "huffman/lane_match.h"
#include "huffman/symbol_tables.h"

namespace testsupport {

using namespace mjframe;

// The short lane that the scan picks for streams beginning with `top8`, or
// -1 when none matches: a short lane is decided by those 8 bits alone, and
// when the matcher's result is not a short lane that matches them, none does.
inline int32_t short_entry_for(const huff_table& table, uint32_t top8) {
    const int32_t e = decode_huff_symbol(table, top8 << 24);
    const bool short_match = e >= 0 && e < std::max(16, table.short_lanes) &&
                             (top8 & table.short_masks[e]) == table.short_codes[e];
    return short_match ? e : -1;
}

// The entry the lane scan gives for every stream that begins with the 10
// bits `prefix` when no short lane matches its top 8 bits, or -1 when the
// bits after them can change it (a long lane reaching past the 10 bits
// whose code agrees with the prefix); NO_CODE_ENTRY when nothing matches.
inline int32_t long_entry_for(const huff_table& table, uint32_t prefix) {
    const uint32_t top16 = prefix << 6;
    for (int32_t j = 0; j < table.long_lanes; ++j) {
        const uint32_t mask = table.long_masks[j];
        const uint32_t code = table.long_codes[j];
        if ((mask & 0x3F) == 0) {
            if ((top16 & mask) == code) return long_lane_entry(table, j);
        } else if ((top16 & mask & 0xFFC0) == (code & mask & 0xFFC0)) {
            return -1;
        }
    }
    return unmatched_entry(table);
}

// The scan's entry for every stream beginning with `prefix`, -1 when open,
// NO_CODE_ENTRY when no code begins with it.
inline int32_t entry_for_prefix(const huff_table& table, uint32_t prefix) {
    const int32_t e = short_entry_for(table, prefix >> 2);
    return e >= 0 ? e : long_entry_for(table, prefix);
}

inline uint32_t reference_slow_word(const huff_table& table, int32_t e, uint32_t prefix,
                                    second_level& second) {
    if (e != OPEN_ENTRY) return SLOW_DIRECT | (entry_word(table, e) << 16);
    if (second.count >= SECOND_LEVEL_CAP) return 0;
    auto& sub = second.entries[static_cast<size_t>(second.count)];
    for (uint32_t s = 0; s < 64; ++s) {
        sub[s] = static_cast<uint16_t>(
            entry_word(table, decode_huff_symbol(table, ((prefix << 6) | s) << 16)));
    }
    return SLOW_SECOND | (static_cast<uint32_t>(second.count++) << 16);
}

// build_symbol_table's contract, prefix by prefix.
inline void reference_symbol_table(const huff_table& table, bool dc, symbol_table& out,
                                   second_level* second = nullptr) {
    if (second != nullptr) second->count = 0;
    for (uint32_t prefix = 0; prefix < 1024; ++prefix) {
        const int32_t e = entry_for_prefix(table, prefix);
        uint32_t word = e < 0 ? 0 : symbol_for(table, dc, e, prefix);
        if (word == 0 && second != nullptr) word = reference_slow_word(table, e, prefix, *second);
        out[prefix] = word;
    }
}

}  // namespace testsupport
