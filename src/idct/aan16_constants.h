// SPDX-License-Identifier: BSD-2-Clause
// The arithmetic of the 16-bit AAN transform and its range conversion, in
// one place for every kernel variant and for the DC-only shortcut, which
// must all give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mjframe {

// Transform constants with 14 fraction bits: 8-bit values widened by 64.
inline constexpr int32_t K1 = 362 * 64;           // sqrt(2)
inline constexpr int32_t K2 = 473 * 64;           // 2 cos(pi/8)
inline constexpr int32_t K3 = 277 * 64;           // 2 (cos(pi/8) - cos(3pi/8))
inline constexpr int32_t K4 = (-669 + 256) * 64;  // -2 (cos(pi/8) + cos(3pi/8)) + 1
static_assert(K1 == 0x5A80 && K2 == 0x7640 && K3 == 0x4540 &&
              static_cast<uint16_t>(K4) == 0x98C0);

// A transform output carries the multipliers' 2 fraction bits and the
// transform's gain of 8: shifting right by LEVEL_SHIFT gives the level.
inline constexpr int32_t LEVEL_SHIFT = 5;

// Range conversion: level * factor >> RANGE_SHIFT, wrapped to 16 bits, plus
// the offset and SAMPLE_BIAS, clamped to 0..255. The factors are 219/255 and
// 224/255 with 7 fraction bits; luma moves down by 2 so that level 0 lands
// on 126 and -128..127 on 16..235.
inline constexpr int32_t RANGE_SHIFT = 7;
inline constexpr int32_t LUMA_FACTOR = 110;
inline constexpr int32_t LUMA_OFFSET = -2;
inline constexpr int32_t CHROMA_FACTOR = 112;
inline constexpr int32_t CHROMA_OFFSET = 0;
inline constexpr int32_t SAMPLE_BIAS = 128;

// Output row r of a block.
inline uint8_t* row_at(uint8_t* plane, int32_t offset, int32_t stride, int32_t r) {
    return plane + static_cast<ptrdiff_t>(offset) + static_cast<ptrdiff_t>(r) * stride;
}

}  // namespace mjframe
