// SPDX-License-Identifier: BSD-2-Clause
// What a lane match means: the table entry of a matching short or long
// lane, and of a pattern no lane matches. Shared by every lane matcher
// variant (lane_match_*.h).
#pragma once

#include <cstdint>

#include "base/types.h"

namespace mjframe {

// A pattern that matches no lane (an invalid code, or a slot no DHT filled)
// decodes as the last short code, entry short_count - 1. Without short codes
// it decodes as entry 0, which in an unfilled slot is all zeros: length 0,
// symbol 0, i.e. a zero DC difference or an end of block that consumes no
// bits. Every index stays inside the table and every block still ends.
inline int32_t unmatched_entry(const huff_table& table) {
    return table.short_count > 0 ? table.short_count - 1 : 0;
}

// Entry of a match in long lane j. A build writes only its own lanes, so a
// lane past long_count (but inside long_lanes) can hold a code left by an
// earlier table of the same slot; short_count + j then lies past the table's
// entries, at an entry no table may have written (length 0, a symbol of no
// bits) or past all 256 (250 short codes and lane 7, say). Such a match
// decodes as an unmatched code. (A stale short lane i is entry i, which the
// table that wrote the lane also wrote, with its nonzero length.)
inline int32_t long_lane_entry(const huff_table& table, int32_t j) {
    const int32_t e = table.short_count + j;
    return e < table.symbol_count ? e : unmatched_entry(table);
}

}  // namespace mjframe
