// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "huffman/standard_tables.h"
#include "support/reference_decode.h"
#include "huffman/decode_table.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"
#include "support/reference_decode.h"

using namespace mjframe;
using testsupport::bits_vals_from;

namespace {

struct table_pair {
    huff_table_set set;
    table_pair() { prepare_huff_table_set(set); }
    huff_table& dc() { return set.slots[SLOT_DC0]; }
    huff_table& ac() { return set.slots[SLOT_AC0]; }
};

TEST(BitReader, DecodesAWorkedBlock) {
    table_pair t;
    build_huff_table(t.dc(), bits_vals_of(std_luma_dc));
    const std::vector<uint8_t> ac_vals{0x00, 0x01, 0xF0, 0x23};  // codes 00, 01, 100, 1010
    build_huff_table(t.ac(), bits_vals_from({0, 2, 1, 1}, ac_vals));
    std::vector<uint8_t> segment{0x95, 0x53, 0x87, 0, 0, 0, 0, 0};
    coef_block block;
    block.c.fill(77);
    const size_t end = decode_block(t.dc(), t.ac(), segment.data(), 0, block);
    EXPECT_EQ(end, 21u);
    for (int i = 0; i < 64; ++i) {
        const int expected = i == 0 ? 5 : i == 1 ? -1 : i == 9 ? -4 : 0;
        EXPECT_EQ(block.c[i], expected) << i;
    }
}

TEST(BitReader, ExtendAndLongValueBits) {
    EXPECT_EQ(extend_value(1, 1), 1);
    EXPECT_EQ(extend_value(0, 1), -1);
    EXPECT_EQ(extend_value(0x7FFF, 15), 32767);
    EXPECT_EQ(extend_value(0, 15), -32767);
    EXPECT_EQ(extend_value(0b011, 3), -4);
    // A 16-bit code followed by 10 value bits, starting at bit 7 of a byte:
    // the last value bit lies past the window's four bytes.
    table_pair t;
    std::array<uint8_t, 16> bits{};
    bits[0] = 1;   // "0" -> EOB
    bits[15] = 1;  // "1000000000000000" -> run 0, size 10
    build_huff_table(t.ac(), bits_vals_from(bits, {0x00, 0x0A}));
    // bits: 7 zeros of padding, the code, value 1011001110, then zeros.
    std::vector<uint8_t> seg(16, 0);
    uint64_t stream = 0;
    int n = 0;
    auto put = [&](uint64_t v, int len) {
        stream = (stream << len) | v;
        n += len;
    };
    put(0, 7);
    put(0x8000, 16);
    put(0b1011001110, 10);
    stream <<= (64 - n);
    for (int i = 0; i < 8; ++i) seg[i] = static_cast<uint8_t>(stream >> (56 - 8 * i));
    const ac_result r = decode_ac_coefficient(t.ac(), seg.data(), 7);
    EXPECT_EQ(r.value, 0b1011001110);
    EXPECT_EQ(r.bit_pos, 7u + 26u);
    EXPECT_FALSE(r.end_of_block);
}

// A pattern no lane matches is no code, in a table that lacks it and in a
// slot without any table: the block decoder stops there.
TEST(BitReader, CodesNoTableHoldsAreNoCode) {
    table_pair t;
    const std::vector<uint8_t> vals{0x00, 0x01};
    build_huff_table(t.ac(), bits_vals_from({0, 2}, vals));  // codes 00 and 01 only
    std::vector<uint8_t> seg{0xC0, 0, 0, 0, 0, 0, 0, 0};  // 11...: no code
    EXPECT_EQ(decode_huff_symbol(t.ac(), load_bit_window(seg.data(), 0)), NO_CODE_ENTRY);
    const huff_table& empty = t.set.slots[SLOT_AC1];
    EXPECT_EQ(decode_huff_symbol(empty, 0xFFFFFFFFu), NO_CODE_ENTRY);
    EXPECT_TRUE(decode_ac_coefficient(empty, seg.data(), 0).no_code);
    build_huff_table(t.dc(), bits_vals_of(std_luma_dc));
    const std::vector<uint8_t> block_bits{0x30, 0, 0, 0, 0, 0, 0, 0};  // DC 00, then AC 11
    coef_block block;
    EXPECT_EQ(decode_block(t.dc(), t.ac(), block_bits.data(), 0, block), NO_CODE_POSITION);
    EXPECT_EQ(decode_block(t.dc(), t.ac(), block_bits.data(), 4, block), 8u);  // DC 00, EOB 00
}

// A frame whose data holds a code its table does not have fails on the
// generic path; the same frame with codes the table has decodes. Luma AC
// has the codes 00 (EOB) and 01 only, the other tables are the standard
// ones: a block of DC 00 and AC 00 takes 4 bits.
TEST(BitReader, FrameWithACodeItsTableLacksIsRefused) {
    using namespace testsupport;
    const bytes head = marker(0xD8) + dqt_one(0, 4) + dqt_one(1, 4) + sof0_420(16, 16) +
                       dht({dht_table(1, 0, {0, 2}, {0x00, 0x01})}) + sos3();
    EXPECT_EQ(decode_with_library(head + bytes{0x00, 0x00, 0x00} + marker(0xD9)).result, DEC_OK);
    // The fourth luma block's AC code is 11.
    EXPECT_EQ(decode_with_library(head + bytes{0x00, 0x03, 0x00} + marker(0xD9)).result,
              DEC_ERR_STREAM);
}

// A frame that defines only the luma tables decodes the chroma blocks from
// unfilled slots: it terminates, and every output byte is written.
TEST(BitReader, FrameWithUnfilledSlotsTerminates) {
    using namespace testsupport;
    const bytes frame = marker(0xD8) + dqt_one(0, 4) + dqt_one(1, 4) + sof0_420(64, 32) +
                        dht({dht_standard_table(0), dht_standard_table(2)}) + sos3() +
                        bytes(3000, 0x5A) + marker(0xD9);
    const decoded_frame a = decode_with_library(frame, 0x00);
    const decoded_frame b = decode_with_library(frame, 0xFF);
    EXPECT_EQ(a.result, DEC_OK);
    EXPECT_EQ(b.result, DEC_OK);
    EXPECT_EQ(a.pixels, b.pixels);  // every byte written
}

}  // namespace
