// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "huffman/standard_tables.h"
#include "huffman/decode_table.h"
#include "support/frame_builder.h"

using namespace mjframe;
using testsupport::bits_vals_from;

namespace {

// Each test starts from a table set that has been through prepare_huff_table_set, because the fill
// checks below need known contents past the counts. slot() picks index 1, so builds work on a slot
// inside the array.
struct prepared {
    huff_table_set set;
    prepared() { prepare_huff_table_set(set); }
    huff_table& slot() { return set.slots[1]; }
};

// Lanes past the counts keep the prepared fill, and the reserved tail stays
// zero: the table-set comparison depends on both.
void expect_untouched_beyond(const huff_table& t) {
    // Starting at the count rather than at short_lanes also covers the padding lanes: with 11
    // codes in 16 lanes, lanes 11 to 15 must still hold fill. A zero mask with a nonzero code can
    // never satisfy (bits & mask) == code. A failed ASSERT leaves only this helper, so the calling
    // test carries on.
    for (int i = t.short_count; i < 256; ++i) {
        ASSERT_EQ(t.short_codes[i], 0xFF) << i;
        ASSERT_EQ(t.short_masks[i], 0) << i;
    }
    for (int j = t.long_count; j < 256; ++j) {
        ASSERT_EQ(t.long_codes[j], 0xFFFF) << j;
        ASSERT_EQ(t.long_masks[j], 0) << j;
    }
    // The OR is zero only when both the symbol and its length are zero.
    for (int i = t.symbol_count; i < 256; ++i) ASSERT_EQ(t.symbols[i] | t.code_lengths[i], 0);
    for (uint8_t b : t.reserved) ASSERT_EQ(b, 0);
}

TEST(HuffmanTable, LuminanceDcExample) {
    prepared p;
    // Codes of up to 8 bits go to the short arrays, longer ones to the long arrays, both
    // left-aligned. The 3-bit code 010 becomes 2 << 5 = 0x40 with mask 0xE0.
    build_huff_table(p.slot(), bits_vals_of(std_luma_dc));
    const huff_table& t = p.slot();
    EXPECT_EQ(t.short_count, 11);
    EXPECT_EQ(t.long_count, 1);
    EXPECT_EQ(t.short_lanes, 16);
    EXPECT_EQ(t.long_lanes, 8);
    EXPECT_EQ(t.symbol_count, 12);
    const std::array<uint8_t, 11> codes{0x00, 0x40, 0x60, 0x80, 0xA0, 0xC0,
                                        0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    const std::array<uint8_t, 11> masks{0xC0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0,
                                        0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(t.short_codes[i], codes[i]) << i;
        EXPECT_EQ(t.short_masks[i], masks[i]) << i;
        EXPECT_EQ(t.symbols[i], i);
    }
    // The 9-bit code 111111110 is 0x1FE, and 0x1FE << 7 gives 0xFF00. Nine leading ones make the
    // mask 0xFF80.
    EXPECT_EQ(t.long_codes[0], 0xFF00);
    EXPECT_EQ(t.long_masks[0], 0xFF80);
    // Symbols and lengths share one index across both groups, so the first long code sits at
    // short_count + 0 = 11.
    EXPECT_EQ(t.code_lengths[11], 9);
    expect_untouched_beyond(t);
}

TEST(HuffmanTable, CanonicalCodesAcrossLengthJumps) {
    // Lengths 1 and 3: the jump over length 2 shifts twice.
    std::array<uint16_t, 3> codes{};
    const uint8_t lengths13[] = {1, 3};
    generate_huff_codes(2, lengths13, codes.data());
    EXPECT_EQ(codes[0], 0b0);
    EXPECT_EQ(codes[1], 0b100);
    // Lengths 2, 2, 5: 00, 01, then 10 shifted by 3.
    const uint8_t lengths225[] = {2, 2, 5};
    generate_huff_codes(3, lengths225, codes.data());
    EXPECT_EQ(codes[2], 0b10000);

    prepared p;
    // The first list counts codes per length, entry i standing for length i + 1: one 1-bit code
    // and one 3-bit code. These are the lengths 1 and 3 from above, now left-aligned: 100 becomes
    // 0x80.
    build_huff_table(p.slot(), bits_vals_from({1, 0, 1}, {7, 9}));
    EXPECT_EQ(p.slot().short_codes[0], 0x00);
    EXPECT_EQ(p.slot().short_masks[0], 0x80);
    EXPECT_EQ(p.slot().short_codes[1], 0x80);
    EXPECT_EQ(p.slot().short_masks[1], 0xE0);

    std::array<uint32_t, 16> distinct{};
    const uint8_t lengths[] = {2, 2, 3, 3, 3, 9, 16};
    // Repeats collapse to 2, 3, 9 and 16 in ascending order, so the last entry is the longest
    // length.
    EXPECT_EQ(list_distinct_lengths(7, lengths, distinct), 4);
    EXPECT_EQ(distinct[3], 16u);
}

TEST(HuffmanTable, OnlyLongCodes) {
    prepared p;
    std::array<uint8_t, 16> bits{};
    bits[8] = 3;  // three 9-bit codes
    build_huff_table(p.slot(), bits_vals_from(bits, {1, 2, 3}));
    const huff_table& t = p.slot();
    EXPECT_EQ(t.short_count, 0);
    EXPECT_EQ(t.short_lanes, 0);
    EXPECT_EQ(t.long_count, 3);
    EXPECT_EQ(t.long_codes[0], 0x0000);
    // The third code is 2, and 2 << 7 = 0x0100.
    EXPECT_EQ(t.long_codes[2], 0x0100);
    EXPECT_EQ(t.long_masks[0], 0xFF80);
    expect_untouched_beyond(t);
}

TEST(HuffmanTable, LaneCountsRoundUpToWholeVectors) {
    struct c {
        int short_codes, long_codes, short_lanes, long_lanes;
    } cases[] = {{16, 8, 16, 8}, {17, 9, 32, 16}, {0, 0, 0, 0}, {1, 1, 16, 8}};
    for (const auto& k : cases) {
        std::array<uint8_t, 16> bits{};
        bits[7] = static_cast<uint8_t>(k.short_codes);  // 8-bit codes
        bits[15] = static_cast<uint8_t>(k.long_codes);  // 16-bit codes
        std::vector<uint8_t> vals(static_cast<size_t>(k.short_codes + k.long_codes), 0x11);
        // A fresh set per case keeps lanes written by a larger earlier case out of the fill check.
        prepared p;
        build_huff_table(p.slot(), bits_vals_from(bits, vals));
        EXPECT_EQ(p.slot().short_lanes, k.short_lanes);
        EXPECT_EQ(p.slot().long_lanes, k.long_lanes);
        expect_untouched_beyond(p.slot());
    }
}

TEST(HuffmanTable, RefusedTablesLeaveTheSlotAsItWas) {
    prepared p;
    build_huff_table(p.slot(), bits_vals_of(std_luma_dc));
    // The byte copy takes in counts, fill and reserved tail, so a refused build that wrote even
    // part of the slot would show up.
    const huff_table before = p.slot();
    // 257 symbols (16-bit codes would fit 65536, so only the count refuses it).
    std::array<uint8_t, 16> bits{};
    // A count is one byte and stops at 255, so reaching 257 symbols takes a second length.
    bits[15] = 255;
    bits[14] = 2;
    std::vector<uint8_t> vals(257, 3);
    build_huff_table(p.slot(), bits_vals_from(bits, vals));
    EXPECT_EQ(std::memcmp(&before, &p.slot(), sizeof before), 0);
    // Three 1-bit codes overfill the code space.
    build_huff_table(p.slot(), bits_vals_from({3}, {1, 2, 3}));
    EXPECT_EQ(std::memcmp(&before, &p.slot(), sizeof before), 0);
    // Exactly 256 symbols are accepted.
    std::array<uint8_t, 16> fill{};
    fill[7] = 255;  // 255 codes of 8 bits and one of 16
    // The 8-bit codes use 0 to 254, so the next code is 255, shifted by 8 to 0xFF00 for the 16-bit
    // one.
    fill[15] = 1;
    std::vector<uint8_t> many(256, 4);
    build_huff_table(p.slot(), bits_vals_from(fill, many));
    EXPECT_EQ(p.slot().symbol_count, 256);
    EXPECT_EQ(p.slot().long_codes[0], 0xFF00);
    // A table without codes is refused too: its symbols would take no bits.
    const huff_table full = p.slot();
    EXPECT_FALSE(build_huff_table(p.slot(), bits_vals_from({}, {})));
    EXPECT_EQ(std::memcmp(&full, &p.slot(), sizeof full), 0);
    // A refusal does not block the slot: a valid table of 12 symbols can still replace the one of
    // 256, and the result reports acceptance.
    EXPECT_TRUE(build_huff_table(p.slot(), bits_vals_of(std_luma_dc)));
}

TEST(HuffmanTable, PreparedStateAndStandardSet) {
    huff_table_set set;
    prepare_huff_table_set(set);
    for (const auto& t : set.slots) {
        EXPECT_EQ(t.short_count | t.long_count | t.symbol_count, 0);
        expect_untouched_beyond(t);
    }
    huff_table_set standard;
    // Zeroing instead of preparing makes the last loop meaningful: the 0xFF and 0xFFFF fill it
    // expects can then only come from build_standard_tables itself.
    std::memset(&standard, 0, sizeof standard);
    build_standard_tables(standard);
    EXPECT_EQ(standard.slots[SLOT_DC0].symbol_count, 12);
    EXPECT_EQ(standard.slots[SLOT_DC1].long_count, 3);  // 9, 10 and 11 bits
    EXPECT_EQ(standard.slots[SLOT_AC0].symbol_count, 162);
    EXPECT_EQ(standard.slots[SLOT_AC1].symbol_count, 162);
    for (const auto& t : standard.slots) expect_untouched_beyond(t);
}

}  // namespace
