#include <gtest/gtest.h>

#include <random>

#include "api/frame_driver.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

// Entropy data of 0xFF bytes (stuffed) puts 31 or 32 one bits at a DC
// position, which is no code of the standard tables. It decodes to a
// defined result: the leading-ones rule is evaluated in 64 bits, so the
// value bits past the 32-bit window read as 0 and no shift reaches the
// operand's width.
TEST(FastPath, DcPositionsWithoutACode) {
    for (int lead_zero_bits : {0, 1}) {
        bytes data;
        if (lead_zero_bits) data.push_back(0x7F);  // 0 then ones: 31 ones after the first bit
        for (int i = 0; i < 40; ++i) data = data + bytes{0xFF, 0x00};
        const bytes frame = standard_header(32, 16, true) + data + marker(0xD9);
        const decoded_frame a = decode_with_library(frame, 0x11);
        const decoded_frame b = decode_with_library(frame, 0x11);
        EXPECT_TRUE(a.result == DEC_OK || a.result == DEC_ERR_FAST_PATH) << a.result;
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.pixels, b.pixels);
    }
}

// Every block ends with sixteen-ones AC patterns (escape entry 255), long
// runs and ZRLs: random data through both paths stays defined and in bounds.
TEST(FastPath, ArbitraryEntropyDataStaysInBounds) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        bytes data;
        const int n = 1 + static_cast<int>(rng() % 600);
        for (int i = 0; i < n; ++i) {
            const uint8_t byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
            data.push_back(byte);
            if (byte == 0xFF) data.push_back(0x00);
        }
        const bytes frame = standard_header(48, 32, trial % 2 == 0, trial % 3) + data + marker(0xD9);
        const decoded_frame d = decode_with_library(frame);
        EXPECT_TRUE(d.result == DEC_OK || d.result == DEC_ERR_FAST_PATH ||
                    d.result == DEC_ERR_STREAM)
            << d.result;
    }
}

}  // namespace
