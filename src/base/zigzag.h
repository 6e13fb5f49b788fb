// SPDX-License-Identifier: BSD-2-Clause
// The zigzag order of T.81, computed at compile time from its definition
// (make_zigzag): the Huffman decoders store by it and the dequantisation
// reorders by it, so it stands below both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mjframe {

namespace zigzag_detail {

// T.81 Figure A.6: the zigzag walks the anti-diagonals r + c = d of the
// block, upwards (row falling) on even d and downwards on odd d.
constexpr std::array<int32_t, 80> make_zigzag() {
    std::array<int32_t, 80> order{};
    int32_t k = 0;
    for (int32_t d = 0; d < 15; ++d) {
        const int32_t low = d < 8 ? 0 : d - 7;
        const int32_t high = d < 8 ? d : 7;
        for (int32_t i = low; i <= high; ++i) {
            const int32_t r = d % 2 == 0 ? high - (i - low) : i;
            order[static_cast<size_t>(k++)] = 8 * r + (d - r);
        }
    }
    for (; k < 80; ++k) order[static_cast<size_t>(k)] = 63;
    return order;
}

}  // namespace zigzag_detail

// Zigzag position to natural index 8 * row + column. Positions 64..79 are
// guards mapping to 63, for runs that a corrupt stream carries past the
// block: 78 = 62 + 1 + 15 is the largest position a decoder can store at.
inline constexpr std::array<int32_t, 80> zigzag_to_natural =
    zigzag_detail::make_zigzag();

static_assert(zigzag_to_natural[1] == 1 && zigzag_to_natural[2] == 8 &&
              zigzag_to_natural[3] == 16 && zigzag_to_natural[5] == 2);
static_assert(zigzag_to_natural[35] == 56 && zigzag_to_natural[42] == 15 &&
              zigzag_to_natural[62] == 62 && zigzag_to_natural[63] == 63);
static_assert(zigzag_to_natural[64] == 63 && zigzag_to_natural[79] == 63);

}  // namespace mjframe
