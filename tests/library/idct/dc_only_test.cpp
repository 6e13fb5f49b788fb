// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "idct/aan16.h"
#include "idct/dc_only.h"

using namespace mjframe;

namespace {

// The DC-only kernels against the full transform, over every DC value and a
// spread of multipliers, including the wrapping extremes.
TEST(DcOnlyKernels, EqualTheFullTransform) {
    std::mt19937 rng(3);
    std::array<int, 12> multipliers{0, 1, 4, 32, 255, 1020, 1962, 32767, -32768, -1, 8191, 12345};
    for (int m : multipliers) {
        scaled_quant_table quant{};
        for (auto& q : quant.m) q = static_cast<int16_t>(rng());  // AC multipliers play no part
        quant.m[0] = static_cast<int16_t>(m);
        // Multiplier 32 walks all 65536 DC values; the others step by 7, which still gives 9363
        // values from -32768 to 32766. The counter is an int, so passing 32767 ends the loop
        // instead of wrapping.
        for (int dc = -32768; dc <= 32767; dc += (m == 32 ? 1 : 7)) {
            coef_block block{};
            block.c[0] = static_cast<int16_t>(dc);
            for (int all_rows : {1, 0}) {
                std::array<uint8_t, 128> full{}, fast{};
                // Both buffers start with the same pattern, so bytes that neither kernel writes
                // compare equal, and a store by just one of them outside the block shows as a
                // difference.
                full.fill(0x77);
                fast.fill(0x77);
                idct_put_chroma(quant, block, full.data(), 12, 12, all_rows);
                idct_put_chroma_dc_only(quant, block.c[0], fast.data(), 12, 12, all_rows);
                ASSERT_EQ(full, fast) << "chroma dc " << dc << " m " << m;
            }
            std::array<uint8_t, 128> full{}, fast{};
            full.fill(0x77);
            fast.fill(0x77);
            idct_put_chroma_quarter(quant, block, full.data(), 12, 12);
            idct_put_chroma_quarter_dc_only(quant, block.c[0], fast.data(), 12, 12);
            ASSERT_EQ(full, fast) << "quartered chroma dc " << dc << " m " << m;
            // The arrays still hold the quartered chroma, so both need a common background again.
            // Offset 2 and stride 11 end the eighth row at byte 87 of 128.
            full.fill(0);
            fast.fill(0);
            idct_put_luma(quant, block, full.data(), 2, 11);
            idct_put_luma_dc_only(quant, block.c[0], fast.data(), 2, 11);
            ASSERT_EQ(full, fast) << "luma dc " << dc << " m " << m;
        }
    }
}

}  // namespace
