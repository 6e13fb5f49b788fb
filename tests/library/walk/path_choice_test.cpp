// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "huffman/standard_tables.h"
#include "huffman/decode_table.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;
using namespace mjframe;

namespace {

huff_table_set standard_set() {
    huff_table_set s;
    std::memset(&s, 0, sizeof s);
    build_standard_tables(s);
    return s;
}

bool same(const huff_table& a, const huff_table& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const huff_table_set& a, const huff_table_set& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

using mjframe::SLOT_AC1;
using mjframe::SLOT_DC1;

bytes head(bool with_avi1 = false) {
    bytes out = marker(0xD8);
    if (with_avi1) out = out + app0(std::string("AVI1", 5), bytes(4, 0));
    return out + dqt_one(0, 8) + dqt_one(1, 8) + sof0_420(32, 32);
}

bytes luma_ac_with_changed_symbol() {
    bytes t = dht_standard_table(2);
    t[1 + 16 + 5] ^= 0x01;  // one HUFFVAL entry differs
    return t;
}

TEST(PathChoice, StandardTablesTakeTheFastPath) {
    const huff_table_set standard = standard_set();
    // By DHT: in one segment, or spread over several in any order.
    auto p = parse_frame(head() + dht_standard() + sos3());
    EXPECT_TRUE(uses_standard_tables(p.state.tables));
    EXPECT_TRUE(same(p.state.huff, standard));
    p = parse_frame(head() + dht({dht_standard_table(3)}) + dht({dht_standard_table(0)}) +
                    dht({dht_standard_table(2), dht_standard_table(1)}) + sos3());
    EXPECT_TRUE(uses_standard_tables(p.state.tables));
    // Without DHT the standard tables are implied.
    p = parse_frame(head() + sos3());
    EXPECT_TRUE(uses_standard_tables(p.state.tables));
    EXPECT_FALSE(p.notes.dht_seen);
    EXPECT_TRUE(same(p.state.huff, standard));
}

// An "AVI1" mark does not replace the frame's own tables.
TEST(PathChoice, OwnTablesTakeTheGenericPathWithOrWithoutAvi1) {
    const huff_table_set standard = standard_set();
    const bytes changed = dht({dht_standard_table(0), dht_standard_table(1),
                               luma_ac_with_changed_symbol(), dht_standard_table(3)});
    auto p = parse_frame(head() + changed + sos3());
    EXPECT_FALSE(uses_standard_tables(p.state.tables));
    EXPECT_FALSE(same(p.state.huff.slots[SLOT_AC0], standard.slots[SLOT_AC0]));
    EXPECT_TRUE(same(p.state.huff.slots[SLOT_DC0], standard.slots[SLOT_DC0]));

    const auto marked = parse_frame(head(true) + changed + sos3());
    EXPECT_TRUE(marked.notes.avi1_seen);
    EXPECT_EQ(marked.state.tables, p.state.tables);
    EXPECT_TRUE(same(marked.state.huff, p.state.huff));
}

TEST(PathChoice, TablesThatDoNotMatchTheStandardSet) {
    struct c {
        const char* name;
        bytes tables;
    } cases[] = {
        // Chrominance tables under identifier 0 (and luminance under 1).
        {"swapped identifiers",
         dht({dht_table(0, 1, std_luma_dc.bits, bytes(std_luma_dc.vals.begin(), std_luma_dc.vals.end())),
              dht_table(0, 0, std_chroma_dc.bits,
                        bytes(std_chroma_dc.vals.begin(), std_chroma_dc.vals.end())),
              dht_standard_table(2), dht_standard_table(3)})},
        {"one own table", dht({luma_ac_with_changed_symbol()})},
        // The last table written into a slot is the slot's table.
        {"standard table redefined",
         dht({dht_standard_table(0), dht_standard_table(1), dht_standard_table(2),
              dht_standard_table(3), luma_ac_with_changed_symbol()})},
    };
    for (const auto& t : cases) {
        auto p = parse_frame(head() + t.tables + sos3());
        ASSERT_EQ(p.result, DEC_OK) << t.name;
        EXPECT_FALSE(uses_standard_tables(p.state.tables)) << t.name;
        EXPECT_TRUE(p.notes.dht_seen) << t.name;
    }
}

// A table the frame does not define is the standard one, as libjpeg and
// FFmpeg take it; a refused table (empty, overfull) defines nothing.
TEST(PathChoice, MissingTablesAreTheStandardOnes) {
    const huff_table_set standard = standard_set();
    const bytes empty_dc1 = dht_table(0, 1, {}, {});
    const bytes overfull_ac1 = dht_table(1, 1, {3}, {1, 2, 3});
    const struct {
        const char* name;
        bytes tables;
    } standard_cases[] = {
        {"empty segment", dht({})},
        {"luma tables only", dht({dht_standard_table(0), dht_standard_table(2)})},
        {"empty table", dht({dht_standard_table(0), empty_dc1, dht_standard_table(2)})},
        {"overfull table", dht({overfull_ac1, dht_standard_table(1)})},
    };
    for (const auto& t : standard_cases) {
        auto p = parse_frame(head() + t.tables + sos3());
        ASSERT_EQ(p.result, DEC_OK) << t.name;
        EXPECT_TRUE(uses_standard_tables(p.state.tables)) << t.name;
        EXPECT_TRUE(same(p.state.huff, standard)) << t.name;
    }
    // Own luma AC table, every other slot standard: the generic path.
    auto p = parse_frame(head() + dht({luma_ac_with_changed_symbol()}) + sos3());
    EXPECT_FALSE(uses_standard_tables(p.state.tables));
    for (const int32_t slot : {SLOT_DC0, SLOT_DC1, SLOT_AC1}) {
        EXPECT_TRUE(same(p.state.huff.slots[slot], standard.slots[slot])) << slot;
    }
    // A table written into a slot replaces the slot whole: a slot first
    // built from a table with more short codes, then with the standard table,
    // holds the standard table alone, and the frame takes the fast path.
    for (const bool marked : {false, true}) {
        p = parse_frame(head(marked) +
                        dht({dht_table(0, 0, {0, 0, 0, 0, 0, 0, 0, 200}, bytes(200, 1)),
                             dht_table(1, 0, {0, 2, 1, 1}, {0x00, 0x01, 0xF0, 0x23}),
                             dht_standard_table(0)}) +
                        dht({dht_standard_table(2)}) + sos3());
        EXPECT_TRUE(uses_standard_tables(p.state.tables)) << marked;
        EXPECT_TRUE(same(p.state.huff, standard)) << marked;
    }
    // An empty table after a good one leaves the good one.
    const bytes one_code = dht_table(0, 0, {1}, {5});
    p = parse_frame(head() + dht({one_code, dht_table(0, 0, {}, {})}) + sos3());
    EXPECT_EQ(p.state.huff.slots[SLOT_DC0].symbol_count, 1);
    EXPECT_EQ(p.state.huff.slots[SLOT_DC0].symbols[0], 5);
}

// The scan's selectors choose the tables; the fast path knows only Y on
// table 0 and both chroma components on table 1.
TEST(PathChoice, ScanSelectorsChooseTheTables) {
    const huff_table_set standard = standard_set();
    const std::array<int32_t, 3> usual{0, 1, 1};
    using tc = table_choice;
    const struct {
        const char* name;
        bool avi1;
        bool with_dht;
        bytes selectors;  // Td << 4 | Ta of Y, Cb, Cr
        int32_t result;
        table_choice tables;
        std::array<int32_t, 3> dc, ac;
    } cases[] = {
        {"usual", false, false, {0x00, 0x11, 0x11}, DEC_OK, tc::no_tables, usual, usual},
        {"usual, standard DHT", false, true, {0x00, 0x11, 0x11}, DEC_OK, tc::standard_tables, usual, usual},
        {"all on table 0", false, false, {0x00, 0x00, 0x00}, DEC_OK, tc::own_selectors, {0, 0, 0}, {0, 0, 0}},
        {"luma on table 1", false, true, {0x11, 0x00, 0x00}, DEC_OK, tc::own_selectors, {1, 0, 0}, {1, 0, 0}},
        {"Cb and Cr apart", false, false, {0x00, 0x10, 0x01}, DEC_OK, tc::own_selectors, {0, 1, 0}, {0, 0, 1}},
        {"DC selector 2", false, false, {0x00, 0x21, 0x11}, DEC_ERR_STREAM, tc::own_tables, {}, {}},
        {"AC selector 3", false, false, {0x03, 0x11, 0x11}, DEC_ERR_STREAM, tc::own_tables, {}, {}},
        // An AVI1 frame is chosen like any other.
        {"AVI1, usual", true, false, {0x00, 0x11, 0x11}, DEC_OK, tc::no_tables, usual, usual},
        {"AVI1, standard DHT", true, true, {0x00, 0x11, 0x11}, DEC_OK, tc::standard_tables, usual, usual},
        {"AVI1, all on table 0", true, false, {0x00, 0x00, 0x00}, DEC_OK, tc::own_selectors, {0, 0, 0}, {0, 0, 0}},
        {"AVI1, DHT, all on table 0", true, true, {0x00, 0x00, 0x00}, DEC_OK, tc::own_selectors,
         {0, 0, 0}, {0, 0, 0}},
        {"AVI1, selector 2", true, false, {0x22, 0x11, 0x11}, DEC_ERR_STREAM, tc::own_tables, {}, {}},
    };
    for (const auto& c : cases) {
        const bytes frame = head(c.avi1) + (c.with_dht ? dht_standard() : bytes{}) + sos(c.selectors);
        const auto p = parse_frame(frame);
        ASSERT_EQ(p.result, c.result) << c.name;
        if (c.result != DEC_OK) continue;
        EXPECT_EQ(p.state.tables, c.tables) << c.name;
        EXPECT_EQ(p.state.info.dc_selector, c.dc) << c.name;
        EXPECT_EQ(p.state.info.ac_selector, c.ac) << c.name;
        EXPECT_TRUE(same(p.state.huff, standard)) << c.name;
    }
    // The sampling check comes first.
    const bytes sampled_440 = marker(0xD8) + sof0(16, 16, {{{1, 2}, {1, 1}, {1, 1}}});
    EXPECT_EQ(parse_frame(sampled_440 + sos({0x22, 0x11, 0x11})).result, DEC_ERR_SAMPLING);
}

// The set as building every table in order into a prepared set leaves it,
// each slot no table filled then taking the standard one: what the parser
// must give however late it prepares the set. `tables` as dht_table makes
// them (class/identifier byte, 16 counts, symbols).
huff_table_set eager_set(const std::vector<bytes>& tables) {
    huff_table_set set;
    prepare_huff_table_set(set);
    uint32_t filled = 0;
    for (const bytes& t : tables) {
        const int32_t slot = (t[0] & 15) + 2 * (t[0] >> 4);
        huff_bits_vals bits_vals{};
        std::copy_n(t.begin() + 1, 16, bits_vals.bits.begin());
        size_t at = 17;
        for (size_t i = 0; i < 16; ++i) {
            bits_vals.vals[i] = t.data() + at;
            at += bits_vals.bits[i];
        }
        if (build_huff_table(set.slots[static_cast<size_t>(slot)], bits_vals)) filled |= 1u << slot;
    }
    const huff_table_set standard = standard_set();
    for (size_t slot = 0; slot < 4; ++slot) {
        if ((filled & (1u << slot)) == 0) set.slots[slot] = standard.slots[slot];
    }
    return set;
}

// Standard tables are only noted until the first own table prepares the
// set; before and after it, in the same slot or others, the set and the
// choice are those of building every table as it comes.
TEST(PathChoice, TheSetPreparedLateEqualsTheSetBuiltInOrder) {
    const bytes own_ac0 = luma_ac_with_changed_symbol();
    const bytes small_ac0 = dht_table(1, 0, {0, 2, 1}, {0x01, 0x00, 0x11});
    const bytes big_dc1 = dht_table(0, 1, {0, 0, 0, 0, 0, 0, 0, 200}, bytes(200, 1));
    const bytes overfull_dc0 = dht_table(0, 0, {3}, {1, 2, 3});
    const struct {
        const char* name;
        std::vector<bytes> tables;
        bool standard;
    } cases[] = {
        {"standard, then own", {dht_standard_table(0), dht_standard_table(1), own_ac0,
                                dht_standard_table(3)}, false},
        {"own first", {own_ac0, dht_standard_table(0), dht_standard_table(3)}, false},
        {"standard then own in one slot", {dht_standard_table(2), small_ac0}, false},
        {"own then standard in one slot", {small_ac0, dht_standard_table(2)}, true},
        {"longer own then standard", {big_dc1, dht_standard_table(1)}, true},
        {"refused, then standard", {overfull_dc0, dht_standard_table(0), dht_standard_table(2)},
         true},
        {"standard only, repeated", {dht_standard_table(2), dht_standard_table(2)}, true},
    };
    for (const auto& c : cases) {
        const auto p = parse_frame(head() + dht(c.tables) + sos3());
        ASSERT_EQ(p.result, DEC_OK) << c.name;
        EXPECT_EQ(uses_standard_tables(p.state.tables), c.standard) << c.name;
        EXPECT_TRUE(same(p.state.huff, eager_set(c.tables))) << c.name;
    }
}

TEST(PathChoice, DhtTablesOutsideTheSetOrPastTheData) {
    // Tc or Th above 1 is skipped; the walk goes on past its symbols.
    bytes odd = dht_table(2, 0, std_luma_dc.bits, bytes(std_luma_dc.vals.begin(), std_luma_dc.vals.end()));
    bytes odd_th = dht_table(1, 5, std_luma_ac.bits, bytes(std_luma_ac.vals.begin(), std_luma_ac.vals.end()));
    auto p = parse_frame(head() + dht({odd, dht_standard_table(0), odd_th, dht_standard_table(1),
                                       dht_standard_table(2), dht_standard_table(3)}) +
                         sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_TRUE(uses_standard_tables(p.state.tables));  // the skipped tables wrote nothing
    // Counts or symbols that run past the data.
    bytes full = head() + dht_standard();
    for (size_t cut = 1; cut < 2 + 16 + 12; ++cut) {
        bytes truncated(full.begin(), full.end() - static_cast<long>(cut));
        EXPECT_EQ(parse_frame(truncated).result, DEC_ERR_STREAM) << cut;
    }
    // A segment length that claims more tables than the data holds.
    bytes claim = dht({dht_standard_table(0)});
    claim[3] = static_cast<uint8_t>(claim[3] + 40);
    EXPECT_EQ(parse_frame(head() + claim).result, DEC_ERR_STREAM);
}

// The system's libjpeg writes the Annex K tables when it does not optimise:
// an independent check of the table data.
TEST(PathChoice, LibjpegFramesChooseTheExpectedPath) {
    encode_options o;
    o.width = 48;
    o.height = 32;
    EXPECT_TRUE(uses_standard_tables(parse_frame(encode_jpeg(o)).state.tables));
    o.is420 = false;
    EXPECT_TRUE(uses_standard_tables(parse_frame(encode_jpeg(o)).state.tables));
    o.optimize = true;
    EXPECT_FALSE(uses_standard_tables(parse_frame(encode_jpeg(o)).state.tables));
}

}  // namespace
