// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/frame_builder.h"

using namespace testsupport;
using mjframe::SAMPLING_420;
using mjframe::SAMPLING_422;

namespace {

std::array<uint8_t, 64> ramp(uint8_t start) {
    std::array<uint8_t, 64> v{};
    for (int i = 0; i < 64; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

void expect_table(const mjframe::quant_table& t, uint8_t start) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(t.values[i], static_cast<uint8_t>(start + i)) << i;
}

TEST(ParseHeaders, Sof0SizesAndMcuCounts) {
    auto p = parse_frame(marker(0xD8) + sof0_420(100, 50) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    const auto& info = p.state.info;
    EXPECT_EQ(info.comp_width, (std::array<int32_t, 3>{100, 50, 50}));
    EXPECT_EQ(info.comp_height, (std::array<int32_t, 3>{50, 25, 25}));
    EXPECT_EQ(info.sampling_mode, SAMPLING_420);
    EXPECT_EQ(info.mcu_count, 28);  // 112 x 64 / 256
    EXPECT_EQ(info.luma_blocks_per_mcu, 4);
    EXPECT_EQ(info.restart_interval, -1);

    p = parse_frame(marker(0xD8) + sof0_422(100, 50) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.comp_height, (std::array<int32_t, 3>{50, 50, 50}));
    EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_422);
    EXPECT_EQ(p.state.info.mcu_count, 49);  // 112 x 56 / 128
    EXPECT_EQ(p.state.info.luma_blocks_per_mcu, 2);

    p = parse_frame(marker(0xD8) + sof0_420(101, 51) + sos3());
    EXPECT_EQ(p.state.info.comp_width[1], 51);
    EXPECT_EQ(p.state.info.comp_height[2], 26);
    EXPECT_FALSE(p.state.info.stacked_chroma);

    // FFmpeg's 4:2:2 (luma 2x2, chroma 1x2): the geometry of 4:2:0, two
    // chroma blocks per component.
    p = parse_frame(marker(0xD8) + sof0(100, 50, {{{2, 2}, {1, 2}, {1, 2}}}) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.comp_width, (std::array<int32_t, 3>{100, 50, 50}));
    EXPECT_EQ(p.state.info.comp_height, (std::array<int32_t, 3>{50, 50, 50}));
    EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_420);
    EXPECT_EQ(p.state.info.mcu_count, 28);
    EXPECT_EQ(p.state.info.luma_blocks_per_mcu, 4);
    EXPECT_TRUE(p.state.info.stacked_chroma);
    // A later SOF0 of another layout replaces it whole.
    p = parse_frame(marker(0xD8) + sof0(100, 50, {{{2, 2}, {1, 2}, {1, 2}}}) + sof0_422(100, 50) +
                    sos3());
    EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_422);
    EXPECT_FALSE(p.state.info.stacked_chroma);
}

TEST(ParseHeaders, ScanHeaderEndsTheWalk) {
    const bytes head = marker(0xD8) + sof0_420(16, 16);
    // A second SOF0 inside the entropy data must not be read.
    auto p = parse_frame(head + sos3() + sof0_422(32, 32) + marker(0xD9));
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.entropy_start, static_cast<int32_t>(head.size() + 14));
    EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_420);
}

TEST(ParseHeaders, NothingCountsBeforeSoi) {
    // A complete SOF0 before SOI is ignored; the one after it counts.
    auto p = parse_frame(bytes{0x12, 0x34} + sof0_422(64, 64) + marker(0xD8) + sof0_420(32, 16) +
                         sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.comp_width[0], 32);
    EXPECT_EQ(parse_frame(sof0_420(32, 16) + sos3()).result, DEC_ERR_STREAM);
}

TEST(ParseHeaders, QuantSlotRules) {
    const bytes head = marker(0xD8) + sof0_420(16, 16);
    // Two tables in one segment, the chroma one first: each goes to the slot
    // its Tq names.
    const auto first = ramp(10);
    const auto second = ramp(100);
    bytes two = bytes{1} + bytes(first.begin(), first.end()) + bytes{0} +
                bytes(second.begin(), second.end());
    auto p = parse_frame(head + segment(0xDB, two) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    expect_table(p.state.quant[0], 100);
    expect_table(p.state.quant[1], 10);

    // Tq 0 to 3 to their own slots, a Tq above 3 to slot 1, in one-table
    // segments too.
    p = parse_frame(head + dqt_one(1, ramp(30)) + dqt_one(0, ramp(60)) + dqt_one(2, ramp(90)) +
                    dqt_one(3, ramp(5)) + sos3());
    expect_table(p.state.quant[0], 60);
    expect_table(p.state.quant[1], 30);
    expect_table(p.state.quant[2], 90);
    expect_table(p.state.quant[3], 5);
    p = parse_frame(head + dqt_one(7, ramp(5)) + dqt_one(0, ramp(60)) + sos3());
    expect_table(p.state.quant[1], 5);

    // Tables after the second of a segment are read while they name slot 2
    // or 3.
    const auto third_values = ramp(150);
    const auto fourth_values = ramp(200);
    const bytes four = two + bytes{2} + bytes(third_values.begin(), third_values.end()) +
                       bytes{3} + bytes(fourth_values.begin(), fourth_values.end());
    p = parse_frame(head + segment(0xDB, four) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    expect_table(p.state.quant[0], 100);
    expect_table(p.state.quant[1], 10);
    expect_table(p.state.quant[2], 150);
    expect_table(p.state.quant[3], 200);

    // Three tables: the third is not read, and its bytes are searched for
    // markers (here an SOF0 that replaces the sizes).
    const bytes sof = sof0_422(48, 8);
    bytes third = bytes{0} + sof + bytes(64 - sof.size(), 0);
    p = parse_frame(marker(0xD8) + sof0_420(16, 16) + segment(0xDB, two + third) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.comp_width[0], 48);
    EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_422);
}

// Each component takes the slot its SOF0 Tq names (a Tq above 3: slot 1).
// A slot 2 or 3 no DQT filled resolves as slot 1 does: to slot 1's table,
// or to slot 0's when slot 1 is empty too.
TEST(ParseHeaders, ComponentsTakeTheQuantSlotTheyName) {
    const struct {
        std::array<uint8_t, 3> tq;
        bytes tables;
        std::array<int32_t, 3> slots;
        std::array<uint16_t, 3> first_values;  // of each component's table
    } cases[] = {
        {{0, 1, 1}, dqt_one(0, 5) + dqt_one(1, 9), {0, 1, 1}, {5, 9, 9}},
        {{0, 0, 0}, dqt_one(0, 5) + dqt_one(1, 9), {0, 0, 0}, {5, 5, 5}},
        {{0, 1, 2}, dqt_one(0, 5) + dqt_one(1, 9) + dqt_one(2, 13), {0, 1, 2}, {5, 9, 13}},
        {{3, 2, 1}, dqt_one(3, 4) + dqt_one(2, 6) + dqt_one(1, 8), {3, 2, 1}, {4, 6, 8}},
        {{1, 0, 3}, dqt_one(0, 5) + dqt_one(1, 9), {1, 0, 3}, {9, 5, 9}},
        {{0, 2, 9}, dqt_one(0, 5) + dqt_one(1, 9), {0, 2, 1}, {5, 9, 9}},
        {{0, 2, 3}, dqt_one(0, 5), {0, 2, 3}, {5, 5, 5}},
    };
    for (const auto& c : cases) {
        const auto p = parse_frame(marker(0xD8) + c.tables +
                                   sof0(16, 16, {{{2, 2}, {1, 1}, {1, 1}}}, c.tq) + sos3());
        ASSERT_EQ(p.result, DEC_OK);
        const std::string tq = std::to_string(c.tq[0]) + std::to_string(c.tq[1]) +
                               std::to_string(c.tq[2]);
        EXPECT_EQ(p.state.info.quant_selector, c.slots) << tq;
        const auto tables = mjframe::component_quant_tables(p.state);
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(tables[k]->values[0], c.first_values[k]) << tq << k;
    }
}

TEST(ParseHeaders, SingleQuantTableServesBothSlots) {
    auto p = parse_frame(marker(0xD8) + dqt_one(0, ramp(7)) + sof0_420(16, 16) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    expect_table(p.state.quant[0], 7);
    expect_table(p.state.quant[1], 7);
    p = parse_frame(marker(0xD8) + dqt_one(1, ramp(9)) + sof0_420(16, 16) + sos3());
    expect_table(p.state.quant[0], 9);
    p = parse_frame(marker(0xD8) + sof0_420(16, 16) + sos3());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p.state.quant[0].values[i] | p.state.quant[1].values[i], 0);
}

// Application segments and comments are skipped by their length, so that an
// Exif thumbnail (a whole JPEG inside APP1) or JFIF thumbnail bytes are never
// read as the frame; other segments without a reader are still searched.
TEST(ParseHeaders, SegmentsSkippedByLength) {
    const bytes fake_sof = sof0_422(48, 8);
    const bytes thumbnail = marker(0xD8) + dqt_one(0, 3) + sof0_422(160, 120) + dht_standard() +
                            dri(5) + sos3() + bytes{0x12, 0x34} + marker(0xD9);
    const struct {
        const char* name;
        bytes before_sof;
    } skipped[] = {
        {"COM", com(fake_sof)},
        {"APP1 Exif with thumbnail", segment(0xE1, bytes{'E', 'x', 'i', 'f', 0, 0} + thumbnail)},
        {"APP2", segment(0xE2, fake_sof)},
        {"APP14", segment(0xEE, fake_sof)},
        {"APP15", segment(0xEF, thumbnail)},
        {"JFIF thumbnail", app0(std::string("JFIF", 5),
                                bytes{1, 2, 0, 0, 1, 0, 1, 7, 1} + fake_sof + bytes(2, 0))},
        {"other APP0", app0(std::string("XYZ\0\0", 5), fake_sof)},
    };
    for (const auto& c : skipped) {
        const bytes frame = marker(0xD8) + c.before_sof + sof0_420(16, 16) + sos3();
        const auto p = parse_frame(frame);
        ASSERT_EQ(p.result, DEC_OK) << c.name;
        EXPECT_EQ(p.state.info.comp_width[0], 16) << c.name;
        EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_420) << c.name;
        EXPECT_EQ(p.state.info.restart_interval, -1) << c.name;
        EXPECT_EQ(p.state.info.entropy_start, static_cast<int32_t>(frame.size())) << c.name;
        EXPECT_FALSE(p.notes.dht_seen) << c.name;
    }
    // AVI1 field sizes that hold FF DD make no DRI segment.
    auto p = parse_frame(marker(0xD8) + app0(std::string("AVI1", 5), {0, 0, 0xFF, 0xDD, 0, 4, 0, 9}) +
                         sof0_420(16, 16) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.restart_interval, -1);
    EXPECT_TRUE(mjframe::uses_standard_tables(p.state.tables));
    // A segment without a reader is searched like any bytes.
    p = parse_frame(marker(0xD8) + sof0_420(16, 16) + segment(0xF0, fake_sof) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.comp_width[0], 48);
    // A length that runs past the data, or a length field cut off.
    for (const uint8_t code : {0xE0, 0xE1, 0xEF}) {
        EXPECT_EQ(parse_frame(marker(0xD8) + sof0_420(16, 16) + bytes{0xFF, code, 0x01, 0x00, 0})
                      .result,
                  DEC_ERR_STREAM)
            << int(code);
        EXPECT_EQ(parse_frame(marker(0xD8) + sof0_420(16, 16) + bytes{0xFF, code, 0x01}).result,
                  DEC_ERR_STREAM)
            << int(code);
    }
}

// The decoders read one scan of all the frame's components (Y, Cb and Cr,
// or grey's one): a first scan of fewer is refused, after the checks of the
// frame header.
TEST(ParseHeaders, FirstScanMustHoldAllThreeComponents) {
    const bytes head = marker(0xD8) + sof0_420(16, 16);
    EXPECT_EQ(parse_frame(head + sos({0x00})).result, DEC_ERR_STREAM);
    EXPECT_EQ(parse_frame(head + sos({0x00, 0x11})).result, DEC_ERR_STREAM);
    EXPECT_EQ(parse_frame(head + sos({0x00}) + sos3()).result, DEC_ERR_STREAM);
    EXPECT_EQ(parse_frame(head + sos3()).result, DEC_OK);
    EXPECT_EQ(parse_frame(head).result, DEC_OK);  // no scan: nothing to judge yet
    EXPECT_EQ(parse_frame(marker(0xD8) + sof0(16, 16, {{{1, 2}, {1, 1}, {1, 1}}}) + sos({0x00}))
                  .result,
              DEC_ERR_SAMPLING);
    const bytes grey = marker(0xD8) + sof0_components(16, 16, {0x11});
    EXPECT_EQ(parse_frame(grey + sos({0x00})).result, DEC_OK);
    EXPECT_EQ(parse_frame(grey + sos3()).result, DEC_ERR_STREAM);
}

// Two-component, CMYK and YCCK frames are unsupported samplings, whatever
// their first three factors look like; grey is one component.
TEST(ParseHeaders, FrameMustHaveOneOrThreeComponents) {
    const bytes soi = marker(0xD8);
    const bytes cmyk = sof0_components(16, 16, {0x22, 0x11, 0x11, 0x22});
    const bytes two = sof0_components(16, 16, {0x11, 0x11});
    EXPECT_EQ(parse_frame(soi + cmyk + sos({0x00, 0x11, 0x11, 0x00})).result, DEC_ERR_SAMPLING);
    EXPECT_EQ(parse_frame(soi + two + dqt_one(0, 0x11) + sos({0x00, 0x11})).result,
              DEC_ERR_SAMPLING);
    EXPECT_EQ(parse_frame(soi + sof0_420(16, 16) + cmyk + sos3()).result, DEC_ERR_STREAM);
    EXPECT_EQ(parse_frame(soi + cmyk + sof0_420(32, 16) + sos3()).result, DEC_OK);
    bytes cut = soi + cmyk;
    cut.pop_back();
    EXPECT_EQ(parse_frame(cut).result, DEC_ERR_STREAM);
}

TEST(ParseHeaders, RestartIntervalAndAvi1) {
    auto p = parse_frame(marker(0xD8) + dri(0) + sof0_420(16, 16) + sos3());
    EXPECT_EQ(p.state.info.restart_interval, 0);
    p = parse_frame(marker(0xD8) + dri(7) + dri(300) + sof0_420(16, 16) + sos3());
    EXPECT_EQ(p.state.info.restart_interval, 300);
    p = parse_frame(marker(0xD8) + app0(std::string("AVI1", 5), bytes(8, 0)) + sof0_420(16, 16) +
                    dht_standard() + sos3());
    EXPECT_TRUE(p.notes.avi1_seen);
    EXPECT_TRUE(mjframe::uses_standard_tables(p.state.tables));
}

// Sizes, mode and MCU count always come from one SOF0: an unsupported one
// after a supported one would otherwise pair new sizes with an old MCU count.
TEST(ParseHeaders, SecondSof0) {
    const bytes soi = marker(0xD8);
    auto p = parse_frame(soi + sof0_420(16, 16) + sof0_422(640, 480) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.mcu_count, 40 * 60);
    EXPECT_EQ(p.state.info.sampling_mode, SAMPLING_422);
    p = parse_frame(soi + sof0_420(16, 16) + sof0(640, 480, {{{1, 2}, {1, 1}, {1, 1}}}) + sos3());
    EXPECT_EQ(p.result, DEC_ERR_STREAM);
    p = parse_frame(soi + sof0_420(16, 16) + sof0(640, 480, {{{0, 0}, {0, 0}, {0, 0}}}) + sos3());
    EXPECT_EQ(p.result, DEC_ERR_STREAM);
    p = parse_frame(soi + sof0(640, 480, {{{1, 2}, {1, 1}, {1, 1}}}) + sof0_420(32, 32) + sos3());
    ASSERT_EQ(p.result, DEC_OK);
    EXPECT_EQ(p.state.info.comp_width[0], 32);
    EXPECT_EQ(p.state.info.mcu_count, 4);
}

// Every prefix of a complete header parses to a defined result without a
// read past the data (the copies are exact-size, so ASan sees any). A prefix
// cut inside a segment, or before SOF0 is complete, is a stream error; one
// that ends at a segment boundary after SOF0 (or on the 0xFF that starts the
// next marker) is a header without its scan yet, which the walk accepts.
TEST(ParseHeaders, TruncatedSegmentsAreStreamErrors) {
    const bytes through_sof = marker(0xD8) + app0(std::string("JFIF", 5), bytes(9, 1)) +
                              com({'h', 'i'}) + dqt_one(0, 8) + dqt_one(1, 9) + sof0_420(64, 48);
    const bytes through_dri = through_sof + dri(4);
    const bytes through_dht = through_dri + dht_standard();
    const bytes full = through_dht + sos3();
    ASSERT_EQ(parse_frame(full).result, DEC_OK);
    const size_t boundaries[] = {through_sof.size(), through_dri.size(), through_dht.size()};
    for (size_t n = 0; n < full.size(); ++n) {
        const bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
        bool accepted = false;
        for (size_t b : boundaries) accepted = accepted || n == b || n == b + 1;
        EXPECT_EQ(parse_frame(prefix).result, accepted ? DEC_OK : DEC_ERR_STREAM) << n;
    }
    // Cut inside a segment that would otherwise be read in full.
    for (const bytes& seg : {sof0_420(64, 48), dqt_one(0, 8), dri(4), sos3(), com({1, 2, 3}),
                             app0(std::string("AVI1", 5), bytes(4, 0))}) {
        bytes frame = marker(0xD8) + sof0_420(16, 16) + seg;
        frame.pop_back();
        EXPECT_EQ(parse_frame(frame).result, DEC_ERR_STREAM) << int(seg[1]);
    }
}

}  // namespace
