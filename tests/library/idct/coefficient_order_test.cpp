// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "idct/coefficient_order.h"

using namespace mjframe;

namespace {

quant_table uniform_quant(uint16_t value) {
    quant_table q{};
    q.values.fill(value);
    return q;
}

// T.81 Figure A.6, row by row of the figure's numbering.
TEST(CoefficientOrder, ZigzagIsFigureA6WithGuards) {
    const std::array<int32_t, 64> figure = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (size_t k = 0; k < 64; ++k) EXPECT_EQ(zigzag_to_natural[k], figure[k]) << "position " << k;
    for (size_t k = 64; k < 80; ++k) EXPECT_EQ(zigzag_to_natural[k], 63) << "guard " << k;
}

// Every entry from the defining rule with the library cosine, plus the
// table's shape: symmetric, rows 0 and 4 equal, extremes where expected.
TEST(CoefficientOrder, AanFactorsFollowTheCosineRule) {
    const double pi = std::acos(-1.0);
    auto a = [&](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16.0); };
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const double exact = 16384.0 * a(r) * a(c);
            const auto i = static_cast<size_t>(8 * r + c);
            EXPECT_EQ(aan_scale_table[i], static_cast<int16_t>(std::lround(exact)))
                << "row " << r << " column " << c;
            EXPECT_EQ(aan_scale_table[i], aan_scale_table[static_cast<size_t>(8 * c + r)]);
        }
        const auto column = static_cast<size_t>(r);
        EXPECT_EQ(aan_scale_table[column], aan_scale_table[32 + column]);
    }
    const auto [lo, hi] = std::minmax_element(aan_scale_table.begin(), aan_scale_table.end());
    EXPECT_EQ(*lo, 1247);
    EXPECT_EQ(lo - aan_scale_table.begin(), 63);
    EXPECT_EQ(*hi, 31521);
    EXPECT_EQ(hi - aan_scale_table.begin(), 9);
}

TEST(CoefficientOrder, QuantTableGoesToNaturalOrder) {
    quant_table zz{};
    for (size_t k = 0; k < 64; ++k) zz.values[k] = static_cast<uint16_t>(1000 + k);
    natural_quant natural{};
    quant_to_natural(zz, natural);
    EXPECT_EQ(natural[8], 1002);  // third DQT value: row 1, column 0
    EXPECT_EQ(natural[63], 1063);
    for (size_t k = 0; k < 64; ++k) {
        EXPECT_EQ(natural[static_cast<size_t>(zigzag_to_natural[k])], 1000 + k);
    }
}

TEST(CoefficientOrder, ScaledMultipliers) {
    // All ones: the AAN factors with 2 fraction bits; 1247 + 2048 < 4096
    // makes the last multiplier 0.
    const scaled_quant_table ones = prepare_multipliers(uniform_quant(1));
    const std::array<int16_t, 8> row0 = {4, 6, 5, 5, 4, 3, 2, 1};
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(ones.m[c], row0[c]) << "column " << c;
    EXPECT_EQ(ones.m[63], 0);

    EXPECT_EQ(prepare_multipliers(uniform_quant(0)).m, scaled_quant_table{}.m);

    // Zigzag position 4 is natural index 9, where the factor peaks.
    quant_table peak = uniform_quant(1);
    peak.values[4] = 255;
    EXPECT_EQ(prepare_multipliers(peak).m[9], 1962);

    // DC multiplier is exactly 4 q; no 8-bit quantiser leaves 0..1962.
    for (uint16_t q = 0; q <= 255; ++q) {
        const scaled_quant_table s = prepare_multipliers(uniform_quant(q));
        EXPECT_EQ(s.m[0], 4 * q);
        for (int16_t m : s.m) {
            EXPECT_GE(m, 0);
            EXPECT_LE(m, 1962);
        }
    }

    // Values are read as signed 16-bit: 0xFFFF is -1, (-16384 + 2048) >> 12 = -4.
    EXPECT_EQ(prepare_multipliers(uniform_quant(0xFFFF)).m[0], -4);
}

}  // namespace
