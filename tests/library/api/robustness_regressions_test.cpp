// SPDX-License-Identifier: BSD-2-Clause
// Inputs that once broke the decoder. Every file kept in fuzz/regressions
// must fail (or decode) cleanly through both entry points and the generic
// loop; faults found by reading the code have their minimal frame here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "huffman/lane_match.h"
#include "robustness_checks.h"
#include "support/frame_builder.h"

namespace {

using namespace testsupport;

const std::filesystem::path regressions_dir = MJFRAME_FUZZ_REGRESSIONS;

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RobustnessRegressions, EveryKeptInputIsHandledCleanly) {
    ASSERT_TRUE(std::filesystem::is_directory(regressions_dir)) << regressions_dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(regressions_dir)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        const bytes frame = read_file(entry.path());
        const robustness::outcome o = robustness::check_frame(frame);
        EXPECT_EQ(o.problem, "") << entry.path().filename();
        ++files;
    }
    EXPECT_GT(files, 0);
}

// Two AC0 tables in one frame. The first has long codes in lanes 6 and 7
// (12-bit codes FE6x, FE7x); the second has 250 short codes and 6 long
// ones, so its long scan covers 8 lanes. Once the first table's lanes were
// left behind there, with entries short_count + 6 and + 7 past the table's
// 256 entries; the second table now replaces the slot whole.
bytes stale_long_lane_frame() {
    std::array<uint8_t, 16> first_bits{1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0};
    std::array<uint8_t, 16> second_bits{0, 0, 0, 0, 0, 0, 0, 250, 6, 0, 0, 0, 0, 0, 0, 0};
    const bytes first = dht_table(1, 0, first_bits, bytes(15, 0x01));
    const bytes second = dht_table(1, 0, second_bits, bytes(256, 0x01));
    // AC symbols that start with FE6 or FE7 reach the stale lanes.
    bytes data;
    for (int i = 0; i < 40; ++i) data = data + bytes{0xFE, 0x70};
    return marker(0xD8) + dqt_one(0, 1) + dqt_one(1, 1) + sof0_420(16, 16) +
           dht({first, second}) + sos3() + data + marker(0xD9);
}

TEST(RobustnessRegressions, RedefinedTableLeavesNoLaneOfTheFirst) {
    const bytes frame = stale_long_lane_frame();
    const parsed_frame parsed = parse_frame(frame);
    ASSERT_EQ(parsed.result, DEC_OK);
    const mjframe::huff_table& ac0 = parsed.state.huff.slots[mjframe::SLOT_AC0];
    ASSERT_EQ(ac0.short_count, 250);
    ASSERT_EQ(ac0.long_lanes, 8);
    for (uint32_t window : {0xFE600000u, 0xFE700000u, 0xFE7FFFFFu}) {
        const int32_t e = mjframe::decode_huff_symbol_scalar(ac0, window);
        // No code of the second table: the generic path fails the frame.
        EXPECT_EQ(e, mjframe::NO_CODE_ENTRY) << std::hex << window;
#if MJFRAME_USE_SSE2
        EXPECT_EQ(mjframe::decode_huff_symbol_sse2(ac0, window), e) << std::hex << window;
#endif
    }
    EXPECT_EQ(robustness::check_frame(frame).problem, "");
}

// Decoding work is bounded by the input: every symbol of every table a
// scan can select takes at least one bit, so a frame that claims a large
// picture with a few bytes of entropy-coded data runs out of them. Empty
// tables once decoded a whole 2048x2048 picture from four bytes.
TEST(RobustnessRegressions, EverySymbolTakesAtLeastOneBit) {
    const bytes empty = dht({dht_table(0, 0, {}, {}), dht_table(0, 1, {}, {}),
                             dht_table(1, 0, {}, {}), dht_table(1, 1, {}, {})});
    std::array<uint8_t, 16> long_only{};
    long_only[15] = 3;  // three 16-bit codes: most patterns match nothing
    const struct {
        const char* name;
        bytes tables;
    } cases[] = {
        {"no DHT", {}},
        {"empty segment", dht({})},
        {"empty tables", empty},
        {"one 1-bit code each", dht({dht_table(0, 0, {1}, {0}), dht_table(0, 1, {1}, {0}),
                                     dht_table(1, 0, {1}, {0}), dht_table(1, 1, {1}, {0})})},
        {"16-bit codes only", dht({dht_table(0, 0, long_only, {1, 2, 3}),
                                   dht_table(1, 1, long_only, {0, 0x11, 0xF0})})},
        {"overfull", dht({dht_table(1, 0, {3}, {1, 2, 3})})},
    };
    for (const bytes& selectors : {bytes{0x00, 0x11, 0x11}, bytes{0x11, 0x00, 0x01}}) {
        for (const auto& c : cases) {
            const parsed_frame p = parse_frame(marker(0xD8) + dqt_one(0, 1) + sof0_420(16, 16) +
                                               c.tables + sos(selectors));
            ASSERT_EQ(p.result, DEC_OK) << c.name;
            const auto& info = p.state.info;
            for (size_t k = 0; k < 3; ++k) {
                for (const int32_t slot :
                     {mjframe::SLOT_DC0 + info.dc_selector[k], mjframe::SLOT_AC0 + info.ac_selector[k]}) {
                    const mjframe::huff_table& table = p.state.huff.slots[static_cast<size_t>(slot)];
                    for (uint32_t top = 0; top < 65536; top += 1) {
                        const int32_t e = mjframe::decode_huff_symbol(table, top << 16);
                        if (e == mjframe::NO_CODE_ENTRY) continue;  // fails the frame
                        ASSERT_GE(table.code_lengths[static_cast<size_t>(e)], 1)
                            << c.name << ", slot " << slot << std::hex << ", bits " << top;
                    }
                }
            }
        }
    }

    // End to end: 2048x2048 claimed, four bytes of data, on both paths.
    // Empty tables leave the frame on the fast path, which fails a bounds
    // test; with 1-bit codes it goes the generic way, whose check finds the
    // data too short, as it does for both when forced generic.
    const struct {
        const bytes& tables;
        int32_t decoded;
    } ends[] = {{empty, DEC_ERR_FAST_PATH}, {cases[3].tables, DEC_ERR_STREAM}};
    for (const auto& e : ends) {
        const bytes frame = marker(0xD8) + dqt_one(0, 1) + sof0_420(2048, 2048) + e.tables +
                            sos3() + bytes{0x12, 0x34, 0x56, 0x78} + marker(0xD9);
        const robustness::outcome o = robustness::check_frame(frame);
        EXPECT_EQ(o.problem, "");
        EXPECT_EQ(o.properties, DEC_OK);
        EXPECT_EQ(o.decoded, e.decoded);
        EXPECT_EQ(o.generic, DEC_ERR_STREAM);
    }
}

}  // namespace
