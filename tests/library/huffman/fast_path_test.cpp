// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <random>

#include "frame/frame_driver.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

// Entropy data of 0xFF bytes (stuffed) puts 31 or 32 one bits at a DC
// position, which is no code of the standard tables. It decodes to a
// defined result: the leading-ones rule is evaluated in 64 bits, so the
// value bits past the 32-bit window read as 0 and no shift reaches the
// operand's width. Its blocks take far more bits than the data holds, so
// the frame is refused, with the same bytes written on every run.
TEST(FastPath, DcPositionsWithoutACode) {
    for (int lead_zero_bits : {0, 1}) {
        bytes data;
        if (lead_zero_bits) data.push_back(0x7F);  // 0 then ones: 31 ones after the first bit
        for (int i = 0; i < 40; ++i) data = data + bytes{0xFF, 0x00};
        const bytes frame = standard_header(32, 16, true) + data + marker(0xD9);
        const decoded_frame a = decode_with_library(frame, 0x11);
        const decoded_frame b = decode_with_library(frame, 0x11);
        EXPECT_EQ(a.result, DEC_ERR_FAST_PATH);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.pixels, b.pixels);
    }
}

// Every block ends with sixteen-ones AC patterns (escape entry 255), long
// runs and ZRLs: random data through the fast path stays defined and in
// bounds. The fast path fails only its bounds tests, so the result follows
// from the frame's layout: random data (every 0xFF stuffed, so no restart
// marker) where restarts are due is a stream error; with ample zero bytes
// after it every block finds its bits; shorter than the smallest coding of
// the frame's blocks, a bounds test fails. Cuts at every other length are
// checked against the reference decoders (huffman_loops_reference_test).
TEST(FastPath, ArbitraryEntropyDataStaysInBounds) {
    enum kind { restarts_missing, padded, too_short };
    std::mt19937 rng(5);
    for (int trial = 0; trial < 300; ++trial) {
        const auto k = static_cast<kind>(trial % 3);
        const bool is420 = trial % 2 == 0;
        bytes data;
        if (k == too_short) {
            // 48x32 needs at least 24 bytes (4:2:0: 6 MCUs of 32 bits, the
            // shortest DC and EOB codes) or 30 (4:2:2: 12 MCUs of 20 bits).
            const int n = 1 + static_cast<int>(rng() % 20);
            for (int i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(rng() % 255));
        } else {
            const int n = 1 + static_cast<int>(rng() % 600);
            for (int i = 0; i < n; ++i) {
                const uint8_t byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
                data.push_back(byte);
                if (byte == 0xFF) data.push_back(0x00);
            }
            if (k == padded) data = data + bytes(4096, 0x00);
        }
        const int restart_interval = k == restarts_missing ? 1 + trial % 2 : 0;
        const bytes frame = standard_header(48, 32, is420, restart_interval) + data + marker(0xD9);
        const int32_t expected[] = {DEC_ERR_STREAM, DEC_OK, DEC_ERR_FAST_PATH};
        EXPECT_EQ(decode_with_library(frame).result, expected[k]) << "trial " << trial;
    }
}

}  // namespace
