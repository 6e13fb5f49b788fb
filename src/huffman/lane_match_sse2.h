// SPDX-License-Identifier: BSD-2-Clause
// The SSE2 lane matcher: the scalar first-match scan, 16 short or 8 long
// lanes per compare. Included only when the SSE2 kernels are on.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/types.h"
#include "huffman/lane_entries.h"

namespace mjframe {

// 16 short lanes per compare, 8 long lanes per compare; the lowest set bit
// of the compare mask is the first matching lane. The lane arrays sit at
// 16-byte-aligned offsets of a 16-byte-aligned table.
inline int32_t decode_huff_symbol_sse2(const huff_table& table, uint32_t window) {
    const __m128i top8 = _mm_set1_epi8(static_cast<char>(window >> 24));
    const int32_t short_lanes = std::max(16, table.short_lanes);
    for (int32_t i = 0; i < short_lanes; i += 16) {
        const __m128i codes = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.short_codes[i]));
        const __m128i masks = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.short_masks[i]));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(top8, masks), codes));
        if (hits != 0) return i + std::countr_zero(static_cast<unsigned>(hits));
    }
    const __m128i top16 = _mm_set1_epi16(static_cast<short>(window >> 16));
    for (int32_t j = 0; j < table.long_lanes; j += 8) {
        const __m128i codes = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.long_codes[j]));
        const __m128i masks = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.long_masks[j]));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(top16, masks), codes));
        // Two mask bits per 16-bit lane.
        if (hits != 0) return long_lane_entry(table, j + std::countr_zero(static_cast<unsigned>(hits)) / 2);
    }
    return unmatched_entry(table);
}

}  // namespace mjframe
