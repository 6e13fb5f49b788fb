// SPDX-License-Identifier: BSD-2-Clause
// Coefficient order and dequantisation multipliers. The AAN output scales
// are computed at compile time from their definition (make_aan_scale); the
// zigzag order is base/zigzag.h's.
#pragma once

#include <array>
#include <cstdint>

#include "base/types.h"
#include "base/zigzag.h"

namespace mjframe {

namespace coefficient_order_detail {

// cos(x) for 0 <= x < pi/2 by its Taylor series; 30 terms are far below
// double rounding there, so the results equal the library cosine.
constexpr double cos_series(double x) {
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n < 30; ++n) {
        term *= -x * x / ((2.0 * n - 1.0) * (2.0 * n));
        sum += term;
    }
    return sum;
}

// a(0) = 1, a(k) = sqrt(2) cos(k pi / 16): the AAN output scale of
// frequency k (a(4) = sqrt(2) cos(pi/4) = 1).
constexpr double aan_factor(int32_t k) {
    constexpr double pi = 3.14159265358979323846;
    constexpr double sqrt2 = 1.41421356237309504880;
    return k == 0 ? 1.0 : sqrt2 * cos_series(k * pi / 16.0);
}

// 16384 a(r) a(c), rounded to nearest (all entries are positive).
constexpr std::array<int16_t, 64> make_aan_scale() {
    std::array<int16_t, 64> table{};
    for (int32_t r = 0; r < 8; ++r) {
        for (int32_t c = 0; c < 8; ++c) {
            const double f = 16384.0 * aan_factor(r) * aan_factor(c);
            table[static_cast<size_t>(8 * r + c)] = static_cast<int16_t>(f + 0.5);
        }
    }
    return table;
}

}  // namespace coefficient_order_detail

// AAN output scale per natural position, 14 fraction bits.
inline constexpr std::array<int16_t, 64> aan_scale_table =
    coefficient_order_detail::make_aan_scale();

static_assert(aan_scale_table[0] == 16384 && aan_scale_table[1] == 22725 &&
              aan_scale_table[2] == 21407 && aan_scale_table[3] == 19266 &&
              aan_scale_table[4] == 16384 && aan_scale_table[5] == 12873 &&
              aan_scale_table[6] == 8867 && aan_scale_table[7] == 4520);
static_assert(aan_scale_table[8] == 22725 && aan_scale_table[9] == 31521 &&
              aan_scale_table[10] == 29692);
static_assert(aan_scale_table[63] == 1247 && aan_scale_table[32] == 16384);

using natural_quant = std::array<uint16_t, 64>;

// Reorders a DQT table from zigzag into natural order; values unchanged.
void quant_to_natural(const quant_table& zigzag_table, natural_quant& natural_table);

// (q * f + 2048) >> 12 per entry, q read as signed 16-bit, f the AAN factor:
// quantiser times AAN factor with 2 fraction bits, rounded half up. For
// 8-bit quantisers every entry lies in 0..1962 and the DC entry is 4 q.
void scale_quant_aan(const natural_quant& natural_table, scaled_quant_table& scaled_table);

// Both steps for one quant slot, as the MCU decoders need them once per frame.
scaled_quant_table prepare_multipliers(const quant_table& zigzag_table);

}  // namespace mjframe
