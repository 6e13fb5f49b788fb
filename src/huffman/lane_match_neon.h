// SPDX-License-Identifier: BSD-2-Clause
// The NEON lane matcher: the scalar first-match scan (lane_match_scalar.h),
// 16 short or 8 long lanes per compare. Included by lane_match.h on aarch64
// when MJFRAME_NEON is on.
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/types.h"
#include "huffman/lane_entries.h"

namespace mjframe {

// A compare result narrowed to 64 bits, lane order kept (little-endian on
// aarch64 Linux): four bits per byte lane, or eight per 16-bit lane.
static_assert(std::endian::native == std::endian::little);
inline uint64_t lane_bits(uint8x16_t eq) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(eq), 4)), 0);
}
inline uint64_t lane_bits(uint16x8_t eq) {
    return vget_lane_u64(vreinterpret_u64_u8(vmovn_u16(eq)), 0);
}

inline int32_t decode_huff_symbol_neon(const huff_table& table, uint32_t window) {
    const uint8x16_t top8 = vdupq_n_u8(static_cast<uint8_t>(window >> 24));
    const int32_t short_lanes = std::max(16, table.short_lanes);
    for (int32_t i = 0; i < short_lanes; i += 16) {
        const uint8x16_t codes = vld1q_u8(&table.short_codes[static_cast<size_t>(i)]);
        const uint8x16_t masks = vld1q_u8(&table.short_masks[static_cast<size_t>(i)]);
        const uint64_t hits = lane_bits(vceqq_u8(vandq_u8(top8, masks), codes));
        if (hits != 0) return i + std::countr_zero(hits) / 4;
    }
    const uint16x8_t top16 = vdupq_n_u16(static_cast<uint16_t>(window >> 16));
    for (int32_t j = 0; j < table.long_lanes; j += 8) {
        const uint16x8_t codes = vld1q_u16(&table.long_codes[static_cast<size_t>(j)]);
        const uint16x8_t masks = vld1q_u16(&table.long_masks[static_cast<size_t>(j)]);
        const uint64_t hits = lane_bits(vceqq_u16(vandq_u16(top16, masks), codes));
        if (hits != 0) return long_lane_entry(table, j + std::countr_zero(hits) / 8);
    }
    return unmatched_entry(table);
}

}  // namespace mjframe
