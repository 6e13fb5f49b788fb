// SPDX-License-Identifier: BSD-2-Clause
// What a lane match means: the table entry of a matching short or long
// lane, and of a pattern no lane matches. Shared by every lane matcher
// variant (lane_match_*.h).
#pragma once

#include <cstdint>

#include "base/types.h"

namespace mjframe {

// What a pattern that matches no lane (a code the table does not have, or a
// table without the codes it starts with) gives: no entry. The generic path
// fails the frame on it; every caller checks for it before it indexes the
// table. (-1 is left to the table builders: a prefix whose entry the bits
// after it decide.)
inline constexpr int32_t NO_CODE_ENTRY = -2;

inline int32_t unmatched_entry(const huff_table&) { return NO_CODE_ENTRY; }

// Entry of a match in long lane j. A table written into a slot replaces the
// slot whole, so every lane past long_count keeps its prepared fill and
// matches nothing; a lane that is no code of the table all the same (in a
// table not built through the parser) gives no entry rather than one past
// the table's entries.
inline int32_t long_lane_entry(const huff_table& table, int32_t j) {
    const int32_t e = table.short_count + j;
    return e < table.symbol_count ? e : NO_CODE_ENTRY;
}

}  // namespace mjframe
