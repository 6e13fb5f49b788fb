// SPDX-License-Identifier: BSD-2-Clause
// Frames as other software writes them, beyond the one interleaved scan with
// the usual tables: camera files with an Exif thumbnail, JFIF thumbnails,
// libjpeg scan scripts and table selectors, DQT segments in another order,
// grey and CMYK. Every frame the library accepts must be libjpeg's picture;
// every other one must be refused, never decoded as something else.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

encode_options base(uint32_t seed, bool is420 = true, bool optimize = false) {
    encode_options o;
    o.width = 96;
    o.height = 56;
    o.is420 = is420;
    o.optimize = optimize;
    o.seed = seed;
    return o;
}

// The two DQT segments that libjpeg writes, merged into one with the chroma
// table first.
bytes chroma_table_first(const bytes& frame) {
    std::vector<bytes> tables;
    bytes rest;
    size_t i = 2;
    while (i + 4 <= frame.size() && frame[i] == 0xFF && frame[i + 1] != 0xDA) {
        const size_t length = (static_cast<size_t>(frame[i + 2]) << 8) | frame[i + 3];
        const bytes seg(frame.begin() + static_cast<long>(i), frame.begin() + static_cast<long>(i + 2 + length));
        if (frame[i + 1] == 0xDB) {
            tables.emplace_back(seg.begin() + 4, seg.end());
        } else {
            rest = rest + seg;
        }
        i += 2 + length;
    }
    EXPECT_EQ(tables.size(), 2u);
    const bytes merged = segment(0xDB, tables.at(1) + tables.at(0));
    return bytes(frame.begin(), frame.begin() + 2) + merged + rest +
           bytes(frame.begin() + static_cast<long>(i), frame.end());
}

// A JFIF APP0 with a 9x1 RGB thumbnail whose bytes hold an SOF0 (FF C0) and
// a DRI (FF DD): read as segments, the restart interval would break the frame.
bytes jfif_with_thumbnail(const bytes& frame_without_jfif) {
    const bytes fake = sof0_422(48, 8) + dri(1);
    bytes thumb = fake + bytes(27 - fake.size(), 0x80);
    return after_soi(frame_without_jfif,
                     app0(std::string("JFIF", 5), bytes{1, 2, 0, 0, 1, 0, 1, 9, 1} + thumb));
}

decoded_frame decode_forced_generic(const bytes& frame, size_t size) {
    decoded_frame d;
    d.pixels.assign(size, 0xA5);
    auto options = mjframe::default_decode_options();
    options.force_generic = true;
    d.result = mjframe::decode_frame_with(static_cast<int32_t>(frame.size()), frame.data(),
                                          d.pixels.data(), options);
    return d;
}

TEST(ForeignFrames, DecodedAsLibjpegDecodesThem) {
    encode_options thumb_options = base(7);
    thumb_options.width = 32;
    thumb_options.height = 16;
    const bytes thumbnail = encode_jpeg(thumb_options);

    encode_options all_on_zero = base(3);
    all_on_zero.dc_tables = all_on_zero.ac_tables = all_on_zero.quant_tables = {0, 0, 0};
    encode_options all_on_zero_opt = all_on_zero;
    all_on_zero_opt.optimize = true;
    encode_options luma_on_one = base(4, false);
    luma_on_one.dc_tables = luma_on_one.ac_tables = luma_on_one.quant_tables = {1, 0, 0};
    encode_options chroma_apart = base(5, true, true);
    chroma_apart.dc_tables = {0, 0, 1};
    chroma_apart.ac_tables = {0, 1, 0};
    chroma_apart.quant_tables = {0, 0, 1};
    encode_options no_jfif = base(6, false);
    no_jfif.jfif = false;
    // Cb and Cr on quantisation tables of their own (cjpeg -qslots 0,1,2),
    // in every sampling; and the components on tables 3, 2, 1.
    encode_options three_tables = base(9);
    three_tables.quant_tables = {0, 1, 2};
    encode_options three_tables_422 = three_tables;
    three_tables_422.is420 = false;
    encode_options three_tables_stacked = three_tables;
    three_tables_stacked.stacked_422 = true;
    encode_options reversed_tables = base(10, false, true);
    reversed_tables.quant_tables = {3, 2, 1};
    encode_options stacked = base(15);
    stacked.stacked_422 = true;
    encode_options stacked_opt = base(16, true, true);
    stacked_opt.stacked_422 = true;

    const struct {
        const char* name;
        bytes frame;
        bool fast_path;
    } cases[] = {
        {"Exif APP1 with a thumbnail", after_soi(encode_jpeg(base(1)), exif_app1(thumbnail)), true},
        {"Exif thumbnail, own tables", after_soi(encode_jpeg(base(2, false, true)), exif_app1(thumbnail)),
         false},
        {"JFIF thumbnail holding FF C0", jfif_with_thumbnail(encode_jpeg(no_jfif)), true},
        {"every component on table 0", encode_jpeg(all_on_zero), false},
        {"every component on table 0, optimised", encode_jpeg(all_on_zero_opt), false},
        {"luma on tables 1, chroma on 0", encode_jpeg(luma_on_one), false},
        {"Cb and Cr on different tables", encode_jpeg(chroma_apart), false},
        {"one DQT segment, chroma table first", chroma_table_first(encode_jpeg(base(8))), true},
        {"Cr on quant table 2", encode_jpeg(three_tables), true},
        {"Cr on quant table 2, 4:2:2", encode_jpeg(three_tables_422), true},
        {"Cr on quant table 2, 4:2:2 luma 2x2 chroma 1x2", encode_jpeg(three_tables_stacked), true},
        {"quant tables 3, 2, 1", encode_jpeg(reversed_tables), false},
        {"4:2:2 luma 2x2 chroma 1x2", encode_jpeg(stacked), true},
        {"4:2:2 luma 2x2 chroma 1x2, optimised", encode_jpeg(stacked_opt), false},
    };
    for (const auto& c : cases) {
        const decoded_frame d = decode_with_library(c.frame);
        ASSERT_EQ(d.result, DEC_OK) << c.name;
        EXPECT_EQ(d.width, 96) << c.name;
        EXPECT_EQ(d.height, 56) << c.name;
        const raw_planes raw = decode_raw(c.frame);
        ASSERT_TRUE(raw.ok) << c.name;
        const i420_view ref = reference_i420(raw);
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_GE(plane_psnr(d.pixels, d.aligned_width, d.aligned_height, ref, plane), 40.0)
                << c.name << ", plane " << plane;
        }
        // Both paths give the same bytes wherever the fast path is taken.
        const parsed_frame p = parse_frame(c.frame);
        EXPECT_EQ(mjframe::uses_standard_tables(p.state.tables), c.fast_path) << c.name;
        if (c.fast_path) {
            const decoded_frame g = decode_forced_generic(c.frame, d.pixels.size());
            EXPECT_EQ(g.result, DEC_OK) << c.name;
            EXPECT_EQ(g.pixels, d.pixels) << c.name;
        }
    }
}

// Offset of the SOF0 sampling byte of component k.
size_t sof0_sampling_at(const bytes& frame, size_t k) {
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        if (frame[i] == 0xFF && frame[i + 1] == 0xC0) return i + 11 + 3 * k;
    }
    ADD_FAILURE() << "no SOF0";
    return 0;
}

// A component on quant table 2 or 3 that no DQT segment defines takes what
// slot 1 holds, or slot 0's table when only that one is defined (libjpeg
// refuses such a frame): the same picture as on table 1.
TEST(ForeignFrames, UndefinedQuantTablesResolveAsTableOne) {
    encode_options one_table = base(17);
    one_table.quant_tables = {0, 0, 0};
    for (const encode_options& o : {base(17), base(18, false, true), one_table}) {
        const bytes frame = encode_jpeg(o);
        const decoded_frame want = decode_with_library(frame);
        ASSERT_EQ(want.result, DEC_OK);
        for (const std::array<uint8_t, 2> tq : {std::array<uint8_t, 2>{2, 2}, {1, 3}, {3, 2}}) {
            bytes patched = frame;
            patched[sof0_sampling_at(frame, 1) + 1] = tq[0];
            patched[sof0_sampling_at(frame, 2) + 1] = tq[1];
            const decoded_frame got = decode_with_library(patched);
            ASSERT_EQ(got.result, DEC_OK);
            EXPECT_EQ(got.pixels, want.pixels) << int(tq[0]) << int(tq[1]);
        }
    }
}

// libjpeg decodes these; a decoder of one interleaved YCbCr scan cannot, and
// must say so from both entry points instead of returning another picture.
TEST(ForeignFrames, RefusedWhenNotDecodable) {
    encode_options apart = base(11);
    apart.scans = scan_layout::one_per_component;
    encode_options luma_first = base(12, false, true);
    luma_first.scans = scan_layout::luma_then_chroma;
    encode_options cmyk = base(14);
    cmyk.components = 4;
    const struct {
        const char* name;
        encode_options options;
        int32_t result;
    } cases[] = {
        {"one component per scan", apart, DEC_ERR_STREAM},
        {"luma scan, then chroma scan", luma_first, DEC_ERR_STREAM},
        {"CMYK sampled 2x2, 1x1, 1x1, 2x2", cmyk, DEC_ERR_SAMPLING},
    };
    for (const auto& c : cases) {
        const bytes frame = encode_jpeg(c.options);
        ASSERT_FALSE(frame.empty()) << c.name;
        int32_t size = 0, height = 0, width = 0, r1 = 0, r2 = 0, mode = 0;
        EXPECT_EQ(get_frame_properties(static_cast<int32_t>(frame.size()), frame.data(), &size,
                                       &height, &width, &r1, &r2, &mode),
                  c.result)
            << c.name;
        std::vector<uint8_t> out(1 << 16, 0x5A);
        EXPECT_EQ(decode_frame(static_cast<int32_t>(frame.size()), frame.data(), 0, out.data()),
                  c.result)
            << c.name;
        EXPECT_EQ(out, std::vector<uint8_t>(1 << 16, 0x5A)) << c.name;
    }
}

}  // namespace
