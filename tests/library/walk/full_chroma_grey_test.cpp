// SPDX-License-Identifier: BSD-2-Clause
// 4:4:4 (all factors 1x1, 2x1 or 1x2) and grey frames, decoded into the same
// I420 as every other frame: against libjpeg's own planes (chroma reduced
// to 4:2:0 by the decoder's rule), the same bytes on both paths, the
// geometry get_frame_properties reports, and every byte of the buffer
// written: the columns past an odd count of 8-column MCUs repeat the last
// decoded one, and grey chroma is 128.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

struct layout {
    const char* name;
    int h, v;  // factors of every component; 0 for grey
};
constexpr layout LAYOUTS[] = {{"4:4:4 1x1", 1, 1}, {"4:4:4 2x1", 2, 1}, {"4:4:4 1x2", 1, 2},
                              {"grey", 0, 0}};

struct frame_case {
    std::string name;
    encode_options options;
    layout shape;
};

std::vector<frame_case> cases() {
    struct size {
        int width, height;
    };
    // Odd MCU counts in both directions, and a frame of one sample.
    constexpr size SIZES[] = {{1, 1}, {17, 9}, {33, 17}, {641, 361}};
    std::vector<frame_case> out;
    uint32_t seed = 1;
    for (const layout& l : LAYOUTS) {
        for (const size& s : SIZES) {
            for (bool optimize : {false, true}) {
                encode_options o;
                o.width = s.width;
                o.height = s.height;
                o.same_h = l.h;
                o.same_v = l.v;
                o.components = l.h == 0 ? 1 : 3;
                o.optimize = optimize;
                o.quality = 85;
                o.seed = seed++;
                out.push_back({std::string(l.name) + " " + std::to_string(s.width) + "x" +
                                   std::to_string(s.height) + (optimize ? " optimised" : ""),
                               o, l});
            }
        }
        // Restart intervals that end inside MCU rows and at their ends.
        for (int restart : {1, 3, 5}) {
            encode_options o;
            o.width = 75;
            o.height = 41;
            o.same_h = l.h;
            o.same_v = l.v;
            o.components = l.h == 0 ? 1 : 3;
            o.restart_mcus = restart;
            o.optimize = restart == 3;
            o.quality = 75;
            o.seed = seed++;
            out.push_back({std::string(l.name) + " 75x41 restart " + std::to_string(restart), o, l});
        }
        encode_options rows;
        rows.width = 120;
        rows.height = 40;
        rows.same_h = l.h;
        rows.same_v = l.v;
        rows.components = l.h == 0 ? 1 : 3;
        rows.restart_rows = 1;
        rows.seed = seed++;
        out.push_back({std::string(l.name) + " restart 1 row", rows, l});
    }
    return out;
}

decoded_frame decode_generic(const bytes& frame, size_t size, uint8_t fill) {
    decoded_frame d;
    d.pixels.assign(size, fill);
    auto options = mjframe::default_decode_options();
    options.force_generic = true;
    const bytes exact(frame);
    d.result = mjframe::decode_frame_with(static_cast<int32_t>(exact.size()), exact.data(),
                                          d.pixels.data(), options);
    return d;
}

// The columns past the last decoded one (8 luma, 4 chroma, after an odd
// count of 8-column MCUs) repeat it in every row.
void expect_padding_repeats(const decoded_frame& d, int mcu_width, const std::string& name) {
    const int decoded = (d.width + mcu_width - 1) / mcu_width * mcu_width;
    if (decoded == d.aligned_width) return;
    ASSERT_EQ(d.aligned_width - decoded, 8) << name;
    const size_t area = static_cast<size_t>(d.aligned_width) * d.aligned_height;
    for (int plane = 0; plane < 3; ++plane) {
        const int stride = plane == 0 ? d.aligned_width : d.aligned_width / 2;
        const int rows = plane == 0 ? d.aligned_height : d.aligned_height / 2;
        const int last = (plane == 0 ? decoded : decoded / 2) - 1;
        const size_t base = plane == 0 ? 0 : plane == 1 ? area : area + area / 4;
        for (int y = 0; y < rows; ++y) {
            const uint8_t* row = d.pixels.data() + base + static_cast<size_t>(y) * stride;
            for (int x = last + 1; x < stride; ++x) {
                ASSERT_EQ(row[x], row[last]) << name << " plane " << plane << " row " << y;
            }
        }
    }
}

TEST(FullChromaAndGrey, MatchLibjpegOnBothPathsWithEveryByteWritten) {
    for (const frame_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const bytes frame = encode_jpeg(c.options);
        ASSERT_FALSE(frame.empty());
        const bool grey = c.shape.h == 0;
        const int mcu_width = grey ? 8 : 8 * c.shape.h;
        const int mcu_height = grey ? 8 : 8 * c.shape.v;

        // Two fills: a byte the decoder leaves would differ between them.
        const decoded_frame d = decode_with_library(frame, 0x00);
        ASSERT_EQ(d.result, DEC_OK);
        EXPECT_EQ(d.pixels, decode_with_library(frame, 0xFF).pixels);
        EXPECT_EQ(d.mode, mcu_height == 16 ? 0 : 1);
        EXPECT_EQ(d.aligned_height % mcu_height, 0);
        EXPECT_LT(d.aligned_height - d.height, mcu_height);

        const decoded_frame generic = decode_generic(frame, d.pixels.size(), 0xFF);
        ASSERT_EQ(generic.result, DEC_OK);
        EXPECT_EQ(generic.pixels, d.pixels);

        const raw_planes raw = decode_raw(frame);
        ASSERT_TRUE(raw.ok);
        const i420_view ref = reference_i420(raw);
        for (int plane = 0; plane < (grey ? 1 : 3); ++plane) {
            EXPECT_GE(plane_psnr(d.pixels, d.aligned_width, d.aligned_height, ref, plane), 40.0)
                << "plane " << plane;
        }
        const size_t area = static_cast<size_t>(d.aligned_width) * d.aligned_height;
        if (grey) {
            for (size_t i = area; i < d.pixels.size(); ++i) ASSERT_EQ(d.pixels[i], 128) << i;
        }
        expect_padding_repeats(d, mcu_width, c.name);
    }
}

// Data cut short: the fast path stops with DEC_ERR_FAST_PATH, the generic
// loop with DEC_ERR_STREAM, as for every layout, and the MCU rows decoded
// before stay in the buffer, chroma (128 for grey) and the columns past the
// last MCU included.
TEST(FullChromaAndGrey, TruncatedDataKeepsTheRowsBefore) {
    for (const layout& l : LAYOUTS) {
        SCOPED_TRACE(l.name);
        encode_options o;
        o.width = 200;  // 25 MCUs of 8 columns: a padded row
        o.height = 160;
        o.same_h = l.h;
        o.same_v = l.v;
        o.components = l.h == 0 ? 1 : 3;
        o.quality = 90;
        o.content = picture::noise;
        const bytes full = encode_jpeg(o);
        const decoded_frame complete = decode_with_library(full);
        ASSERT_EQ(complete.result, DEC_OK);
        const bytes cut = bytes(full.begin(), full.begin() + static_cast<long>(full.size() / 2)) +
                          bytes{0xFF, 0xD9};
        const decoded_frame fast = decode_with_library(cut, 0xA5);
        EXPECT_EQ(fast.result, DEC_ERR_FAST_PATH);
        const decoded_frame generic = decode_generic(cut, complete.pixels.size(), 0xA5);
        EXPECT_EQ(generic.result, DEC_ERR_STREAM);
        // The first 16 luma rows and 8 chroma rows lie well inside the data.
        const auto w = static_cast<size_t>(complete.aligned_width);
        const size_t area = w * static_cast<size_t>(complete.aligned_height);
        for (const decoded_frame* d : {&fast, &generic}) {
            for (size_t at : {size_t{0}, area, area + area / 4}) {
                const size_t rows = at == 0 ? 16 * w : 8 * (w / 2);
                EXPECT_TRUE(std::equal(complete.pixels.begin() + static_cast<long>(at),
                                       complete.pixels.begin() + static_cast<long>(at + rows),
                                       d->pixels.begin() + static_cast<long>(at)));
            }
        }
    }
}

// A grey frame's SOF0 is 11 bytes: a DHT right after it (as cjpeg writes
// it) is read, and its own table decodes the frame, not the standard one.
TEST(FullChromaAndGrey, GreyFrameHeaderIsReadByItsLength) {
    encode_options o;
    o.width = 40;
    o.height = 24;
    o.components = 1;
    o.optimize = true;
    const bytes frame = encode_jpeg(o);
    size_t sof = 2;
    while (!(frame[sof] == 0xFF && frame[sof + 1] == 0xC0)) ++sof;
    ASSERT_EQ(frame[sof + 3], 11);
    ASSERT_EQ(frame[sof + 13], 0xFF);
    ASSERT_EQ(frame[sof + 14], 0xC4);
    const decoded_frame d = decode_with_library(frame);
    ASSERT_EQ(d.result, DEC_OK);
    const i420_view ref = reference_i420(decode_raw(frame));
    EXPECT_GE(plane_psnr(d.pixels, d.aligned_width, d.aligned_height, ref, 0), 40.0);
}

// Layouts that stay refused: the 4:4:4 of 2x2 MCUs, mixed factors, two
// components, and a grey frame whose scan names more than its component.
TEST(FullChromaAndGrey, OtherLayoutsStayRefused) {
    const bytes soi = marker(0xD8) + dqt_one(0, 8) + dqt_one(1, 8);
    const struct {
        const char* name;
        bytes frame;
        int32_t result;
    } refused[] = {
        {"2x2, 2x2, 2x2", soi + sof0(32, 32, {{{2, 2}, {2, 2}, {2, 2}}}) + sos3(), DEC_ERR_SAMPLING},
        {"1x2, 1x1, 1x1", soi + sof0(32, 32, {{{1, 2}, {1, 1}, {1, 1}}}) + sos3(), DEC_ERR_SAMPLING},
        {"2x1, 2x1, 1x1", soi + sof0(32, 32, {{{2, 1}, {2, 1}, {1, 1}}}) + sos3(), DEC_ERR_SAMPLING},
        {"two components", soi + sof0_components(32, 32, {0x11, 0x11}) + sos({0x00, 0x11}),
         DEC_ERR_SAMPLING},
        {"grey, scan of three", soi + sof0_components(32, 32, {0x11}) + sos3(), DEC_ERR_STREAM},
    };
    for (const auto& c : refused) {
        const decoded_frame d = decode_with_library(c.frame);
        EXPECT_EQ(d.result, c.result) << c.name;
    }
}

}  // namespace
