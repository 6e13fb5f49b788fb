// SPDX-License-Identifier: BSD-2-Clause
// Decoding work is bounded by the input. Every symbol takes at least one
// bit and a block at least two (its DC symbol and one AC symbol), so n bytes
// of entropy-coded data hold at most 8n / (2 * blocks_per_mcu) MCUs. The
// decoder may start one more MCU per restart segment (the one that runs out)
// and reads zeros past the data up to the end of the input, which the n
// bytes of the whole frame already count. So for a frame of n bytes with S
// restart segments no call may write more than
//     (4n / blocks_per_mcu + S) MCUs,
// whatever picture size the frame claims. Counted by decoding twice, into
// 0x00 and into 0xFF: the bytes that end equal are the ones written.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/frame_builder.h"

namespace {

using namespace testsupport;

struct frame_case {
    const char* name;
    bytes frame;
    int32_t segments;  // restart segments in the data (1 without restarts)
    // Blocks and output bytes per MCU where the sampling mode does not say
    // them (4:4:4, grey): the bytes count twice where a row of 8-column MCUs
    // ends 8 columns early, as its last MCU fills those columns too.
    int64_t blocks = 0;
    int64_t mcu_bytes = 0;
};

int64_t written_bytes(const bytes& frame, size_t size, bool generic, int32_t& result) {
    std::vector<uint8_t> a(size, 0x00), b(size, 0xFF);
    mjframe::decode_options options = mjframe::default_decode_options();
    options.force_generic = generic;
    const auto n = static_cast<int32_t>(frame.size());
    result = mjframe::decode_frame_with(n, frame.data(), a.data(), options);
    const int32_t again = mjframe::decode_frame_with(n, frame.data(), b.data(), options);
    EXPECT_EQ(result, again);
    int64_t same = 0;
    for (size_t i = 0; i < size; ++i) same += a[i] == b[i];
    return same;
}

// One 1-bit code per table: symbol 0, a DC difference of 0 and an EOB.
// Zero bits then decode the densest picture there is, two bits a block.
bytes one_bit_tables() {
    return dht({dht_table(0, 0, {1}, {0}), dht_table(0, 1, {1}, {0}), dht_table(1, 0, {1}, {0}),
                dht_table(1, 1, {1}, {0})});
}

bytes header_of(const bytes& sof, int restart, const bytes& tables, const bytes& scan) {
    bytes out = marker(0xD8) + dqt_one(0, 1) + dqt_one(1, 1) + sof;
    if (restart > 0) out = out + dri(restart);
    return out + tables + scan;
}

bytes header(int w, int h, bool is420, int restart, const bytes& tables) {
    return header_of(is420 ? sof0_420(w, h) : sof0_422(w, h), restart, tables, sos3());
}

// `empty` restart markers with nothing between them, then `data` zero
// bytes in the last segment. Every empty segment starts where the last
// one's data lies.
bytes empty_segments(int w, int h, int restart, int empty, int data, const bytes& tables) {
    bytes out = header(w, h, true, restart, tables);
    for (int i = 0; i < empty; ++i) out = out + bytes{0xFF, static_cast<uint8_t>(0xD0 + i % 8)};
    return out + bytes(static_cast<size_t>(data), 0x00) + marker(0xD9);
}

TEST(RobustnessWork, WrittenOutputStaysWithinWhatTheInputHolds) {
    const bytes zeros1k(1024, 0x00);
    // 512x512 4:2:0 is 1024 MCUs: 64 empty segments of 16 MCUs.
    const frame_case cases[] = {
        {"standard tables, 4 bytes", header(2048, 2048, true, 0, {}) + bytes{0, 0, 0, 0} + marker(0xD9), 1},
        {"1-bit codes, 1 KB", header(2048, 2048, true, 0, one_bit_tables()) + zeros1k + marker(0xD9), 1},
        {"1-bit codes 4:2:2, 1 KB", header(2048, 2048, false, 0, one_bit_tables()) + zeros1k + marker(0xD9), 1},
        {"1-bit codes, restart 1", header(2048, 64, true, 1, one_bit_tables()) + zeros1k + marker(0xD9), 1},
        {"empty segments, 1-bit codes", empty_segments(512, 512, 16, 63, 64, one_bit_tables()), 64},
        {"empty segments, standard tables", empty_segments(512, 512, 16, 63, 64, {}), 64},
        // One block per MCU, and at every MCU of a frame 8 columns wide the
        // 8 columns after it filled too: the most output per bit.
        {"grey, 1-bit codes, 8 columns",
         header_of(sof0_components(8, 65535, {0x11}), 0, one_bit_tables(), sos({0x00})) +
             zeros1k + marker(0xD9),
         1, 1, 192},
        {"grey, 1-bit codes, 4096 columns",
         header_of(sof0_components(4096, 4096, {0x11}), 0, one_bit_tables(), sos({0x00})) +
             zeros1k + marker(0xD9),
         1, 1, 96},
        {"4:4:4, 1-bit codes, 8 columns",
         header_of(sof0(8, 65535, {{{1, 1}, {1, 1}, {1, 1}}}), 0, one_bit_tables(), sos3()) +
             zeros1k + marker(0xD9),
         1, 3, 192},
        {"4:4:4 1x2, 1-bit codes, 8 columns",
         header_of(sof0(8, 65535, {{{1, 2}, {1, 2}, {1, 2}}}), 0, one_bit_tables(), sos3()) +
             zeros1k + marker(0xD9),
         1, 6, 384},
    };
    for (const auto& c : cases) {
        int32_t size = 0, h = 0, w = 0, r1 = 0, r2 = 0, mode = 0;
        const auto n = static_cast<int64_t>(c.frame.size());
        ASSERT_EQ(get_frame_properties(static_cast<int32_t>(n), c.frame.data(), &size, &h, &w, &r1,
                                       &r2, &mode),
                  DEC_OK)
            << c.name;
        const int64_t blocks = c.blocks != 0 ? c.blocks : mode == 0 ? 6 : 4;
        const int64_t mcu_bytes = c.mcu_bytes != 0 ? c.mcu_bytes : (blocks - 2) * 64 * 3 / 2;
        const int64_t bound = (4 * n / blocks + c.segments) * mcu_bytes;
        for (bool generic : {false, true}) {
            int32_t result = -1;
            const int64_t written = written_bytes(c.frame, static_cast<size_t>(size), generic, result);
            EXPECT_LE(written, bound) << c.name << (generic ? ", generic" : "") << ", result "
                                      << result << ", " << n << " bytes";
            EXPECT_NE(result, DEC_OK) << c.name;
        }
    }
}

// The largest square picture a frame can claim (three times its area must
// fit int32_t), with a few bytes of data: the call fails within milliseconds. The output is reserved, never committed, so
// only the pages the decoder writes cost memory.
TEST(RobustnessWork, HugeClaimFailsAtOnce) {
    const int side = 26752;  // the largest square: 1 GB of output
    const size_t size = size_t{side} * side * 3 / 2;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* out = static_cast<uint8_t*>(map);
    // 4:2:0, and grey, whose chroma holds no data at all.
    const bytes grey = sof0_components(side, side, {0x11});
    const bytes frames[] = {
        header(side, side, true, 0, {}) + bytes(64, 0x00) + marker(0xD9),
        header(side, side, true, 0, one_bit_tables()) + bytes(64, 0x00) + marker(0xD9),
        header_of(grey, 0, one_bit_tables(), sos({0x00})) + bytes(64, 0x00) + marker(0xD9),
    };
    for (const bytes& frame : frames) {
        int32_t reported = 0, h = 0, w = 0, r1 = 0, r2 = 0, mode = 0;
        ASSERT_EQ(get_frame_properties(static_cast<int32_t>(frame.size()), frame.data(), &reported,
                                       &h, &w, &r1, &r2, &mode),
                  DEC_OK);
        ASSERT_EQ(static_cast<size_t>(reported), size);
        for (bool generic : {false, true}) {
            mjframe::decode_options options = mjframe::default_decode_options();
            options.force_generic = generic;
            const auto start = std::chrono::steady_clock::now();
            const int32_t r = mjframe::decode_frame_with(static_cast<int32_t>(frame.size()),
                                                         frame.data(), out, options);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            EXPECT_NE(r, DEC_OK);
            // Generous for sanitizer builds on a shared machine.
            EXPECT_LT(ms, 200) << (generic ? "generic" : "default path");
        }
    }
    munmap(map, size);
}

}  // namespace
