#pragma once

#include <array>
#include <cstdint>

#include "api/types.h"

namespace mjframe {

// Zigzag position (T.81 Figure A.6) to natural index; positions 64..79 are
// guards mapping to 63, for runs that a corrupt stream carries past the block
// (78 = 62 + 1 + 15 is the largest position reachable).
extern const std::array<int32_t, 80> zigzag_to_natural;

// 16384 * a(r) * a(c), rounded; a(0) = 1, a(k) = sqrt(2) cos(k pi / 16).
extern const std::array<int16_t, 64> aan_scale_table;

using natural_quant = std::array<uint16_t, 64>;

void quant_to_natural(const quant_table& zigzag_table, natural_quant& natural_table);

// (q * f + 2048) >> 12 per entry: quantiser times AAN factor, 2 fraction bits.
void scale_quant_aan(const natural_quant& natural_table, scaled_quant_table& scaled_table);

// Both steps for one quant slot, as the MCU decoders need them once per frame.
scaled_quant_table prepare_multipliers(const quant_table& zigzag_table);

}  // namespace mjframe
