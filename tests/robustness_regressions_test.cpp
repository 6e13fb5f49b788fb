// Inputs that once broke the decoder. Every file kept in fuzz/regressions
// must fail (or decode) cleanly through both entry points and the generic
// loop; faults found by reading the code have their minimal frame here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "huffman/bit_reader.h"
#include "robustness_checks.h"
#include "support/frame_builder.h"

namespace {

using namespace testsupport;

const std::filesystem::path regressions_dir =
    std::filesystem::path(MJFRAME_TEST_DATA) / ".." / ".." / "fuzz" / "regressions";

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

// Two AC0 tables in one frame. The first leaves long lanes 6 and 7 (12-bit
// codes FE6x, FE7x) behind; the second has 250 short codes and 6 long ones,
// so its long scan covers 8 lanes and reaches the stale two, whose entries
// short_count + 6 and + 7 lie past the table's 256 entries.
bytes stale_long_lane_frame() {
    std::array<uint8_t, 16> first_bits{1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0};
    std::array<uint8_t, 16> second_bits{0, 0, 0, 0, 0, 0, 0, 250, 6, 0, 0, 0, 0, 0, 0, 0};
    const bytes first = dht_table(1, 0, first_bits, bytes(15, 0x01));
    const bytes second = dht_table(1, 0, second_bits, bytes(256, 0x01));
    // Each AC symbol of the first luma block starts with FE7: DC0 is
    // undefined and takes no bits.
    bytes data;
    for (int i = 0; i < 40; ++i) data = data + bytes{0xFE, 0x70};
    return marker(0xD8) + dqt_one(0, 1) + dqt_one(1, 1) + sof0_420(16, 16) +
           dht({first, second}) + sos3() + data + marker(0xD9);
}

TEST(RobustnessRegressions, StaleLongLaneDecodesInsideTheTable) {
    const bytes frame = stale_long_lane_frame();
    const parsed_frame parsed = parse_frame(frame);
    ASSERT_EQ(parsed.result, DEC_OK);
    const mjframe::huff_table& ac0 = parsed.state.huff.slots[mjframe::SLOT_AC0];
    ASSERT_EQ(ac0.short_count, 250);
    ASSERT_EQ(ac0.long_lanes, 8);
    for (uint32_t window : {0xFE600000u, 0xFE700000u, 0xFE7FFFFFu}) {
        const int32_t e = mjframe::decode_huff_symbol_scalar(ac0, window);
        EXPECT_LT(e, 256) << std::hex << window;
#if MJFRAME_USE_SSE2
        EXPECT_EQ(mjframe::decode_huff_symbol_sse2(ac0, window), e) << std::hex << window;
#endif
    }
    EXPECT_EQ(robustness::check_frame(frame).problem, "");
}

}  // namespace
