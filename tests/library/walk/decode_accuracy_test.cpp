// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

struct frame_case {
    std::string name;
    encode_options options;
};

std::vector<frame_case> frame_cases(bool optimize) {
    std::vector<frame_case> cases = {
        {"420 q75", {.width = 160, .height = 96, .is420 = true, .quality = 75}},
        {"422 q75", {.width = 160, .height = 96, .is420 = false, .quality = 75}},
        {"420 odd size q90", {.width = 101, .height = 77, .is420 = true, .quality = 90}},
        {"422 odd size q90", {.width = 93, .height = 41, .is420 = false, .quality = 90}},
        {"420 restart 7 MCUs",
         {.width = 200, .height = 120, .is420 = true, .quality = 80, .restart_mcus = 7}},
        {"422 restart 1 row",
         {.width = 120, .height = 64, .is420 = false, .quality = 80, .restart_rows = 1}},
        {"420 restart 1 MCU",
         {.width = 64, .height = 48, .is420 = true, .quality = 60, .restart_mcus = 1}},
        {"420 q95", {.width = 96, .height = 64, .is420 = true, .quality = 95}},
        {"422 q98 noise",
         {.width = 64, .height = 32, .is420 = false, .quality = 98, .restart_mcus = 3,
          .content = picture::noise}},
        {"420 q30", {.width = 128, .height = 128, .is420 = true, .quality = 30}},
        // 4:2:2 as FFmpeg writes it: luma 2x2, chroma 1x2.
        {"stacked 422 q75", {.width = 160, .height = 96, .stacked_422 = true, .quality = 75}},
        {"stacked 422 17x9 q90", {.width = 17, .height = 9, .stacked_422 = true, .quality = 90}},
        {"stacked 422 odd size q90",
         {.width = 93, .height = 41, .stacked_422 = true, .quality = 90}},
        {"stacked 422 restart 1 MCU",
         {.width = 64, .height = 48, .stacked_422 = true, .quality = 60, .restart_mcus = 1}},
        {"stacked 422 restart 5 MCUs",
         {.width = 120, .height = 64, .stacked_422 = true, .quality = 80, .restart_mcus = 5}},
        {"stacked 422 q98 noise",
         {.width = 64, .height = 32, .stacked_422 = true, .quality = 98, .restart_mcus = 3,
          .content = picture::noise}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].options.optimize = optimize;
        cases[i].options.seed = static_cast<uint32_t>(i + 1);
    }
    return cases;
}

decoded_frame decode_forced_generic(const bytes& frame, int32_t size) {
    decoded_frame d;
    d.pixels.assign(static_cast<size_t>(size), 0xA5);
    auto options = mjframe::default_decode_options();
    options.force_generic = true;
    const bytes exact(frame);
    d.result = mjframe::decode_frame_with(static_cast<int32_t>(exact.size()), exact.data(),
                                          d.pixels.data(), options);
    return d;
}

// Against libjpeg's own decoding of the same frame, on both table kinds:
// optimised tables go through the generic path, standard ones the fast path.
TEST(DecodeAccuracy, MatchesLibjpegWithinPsnr) {
    for (bool optimize : {true, false}) {
        for (const auto& c : frame_cases(optimize)) {
            const bytes frame = encode_jpeg(c.options);
            const decoded_frame d = decode_with_library(frame);
            ASSERT_EQ(d.result, DEC_OK) << c.name;
            const raw_planes raw = decode_raw(frame);
            ASSERT_TRUE(raw.ok);
            const i420_view ref = reference_i420(raw);
            // Two fraction bits in the scaled multipliers limit precision at
            // the finest quantisers.
            const double floor_db = c.options.quality >= 95 ? 38.0 : 40.0;
            for (int plane = 0; plane < 3; ++plane) {
                EXPECT_GE(plane_psnr(d.pixels, d.aligned_width, d.aligned_height, ref, plane),
                          floor_db)
                    << c.name << (optimize ? " (own tables)" : " (standard tables)") << " plane "
                    << plane;
            }
        }
    }
}

// Both paths give the same bytes for every valid standard-table frame.
TEST(DecodeAccuracy, FastAndGenericPathsAgree) {
    std::vector<bytes> frames;
    for (const auto& c : frame_cases(false)) frames.push_back(encode_jpeg(c.options));
    encode_options no_jfif;
    no_jfif.jfif = false;
    frames.push_back(encode_jpeg(no_jfif));
    for (size_t i = 0; i < frames.size(); ++i) {
        const decoded_frame fast = decode_with_library(frames[i]);
        ASSERT_EQ(fast.result, DEC_OK) << i;
        const decoded_frame generic =
            decode_forced_generic(frames[i], static_cast<int32_t>(fast.pixels.size()));
        ASSERT_EQ(generic.result, DEC_OK) << i;
        EXPECT_EQ(fast.pixels, generic.pixels) << "frame " << i;
    }
}

// The frames of tests/data, written by cjpeg and FFmpeg (make_samples.sh),
// against libjpeg's decoding; the golden frames pin their exact bytes.
TEST(DecodeAccuracy, TestDataFramesMatchLibjpeg) {
    int32_t frames = 0;
    for (const auto& e : std::filesystem::directory_iterator(MJFRAME_TEST_DATA)) {
        if (e.path().extension() != ".jpg") continue;
        ++frames;
        const std::string name = e.path().filename().string();
        std::ifstream in(e.path(), std::ios::binary);
        const bytes frame{std::istreambuf_iterator<char>(in), {}};
        const decoded_frame d = decode_with_library(frame);
        ASSERT_EQ(d.result, DEC_OK) << name;
        const raw_planes raw = decode_raw(frame);
        ASSERT_TRUE(raw.ok) << name;
        const i420_view ref = reference_i420(raw);
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_GE(plane_psnr(d.pixels, d.aligned_width, d.aligned_height, ref, plane), 40.0)
                << name << " plane " << plane;
        }
    }
    EXPECT_GE(frames, 23);
}

// Without DHT, and marked "AVI1" (tables removed, as Motion-JPEG capture
// devices send them), frames still decode on the fast path to the same bytes.
TEST(DecodeAccuracy, FramesWithoutTablesAndAvi1) {
    encode_options o;
    o.width = 96;
    o.height = 48;
    o.jfif = false;
    const bytes frame = encode_jpeg(o);
    // Drop every DHT segment.
    bytes stripped;
    size_t i = 0;
    while (i < frame.size()) {
        if (i + 3 < frame.size() && frame[i] == 0xFF && frame[i + 1] == 0xC4) {
            i += 2 + ((frame[i + 2] << 8) | frame[i + 3]);
            continue;
        }
        if (i + 1 < frame.size() && frame[i] == 0xFF && frame[i + 1] == 0xDA) {
            stripped.insert(stripped.end(), frame.begin() + static_cast<long>(i), frame.end());
            break;
        }
        stripped.push_back(frame[i++]);
    }
    ASSERT_LT(stripped.size(), frame.size());
    const bytes avi1 = bytes{0xFF, 0xD8} + app0(std::string("AVI1", 5), bytes(8, 0)) +
                       bytes(stripped.begin() + 2, stripped.end());
    const decoded_frame reference = decode_with_library(frame);
    ASSERT_EQ(reference.result, DEC_OK);
    for (const bytes& variant : {stripped, avi1}) {
        const decoded_frame d = decode_with_library(variant);
        ASSERT_EQ(d.result, DEC_OK);
        EXPECT_EQ(d.pixels, reference.pixels);
        EXPECT_EQ(decode_forced_generic(variant, static_cast<int32_t>(d.pixels.size())).pixels,
                  reference.pixels);
    }
}

// Entropy data cut short (then closed by EOI): the fast path stops with 7 at
// a window load, the generic path with 5 at an MCU start, and the MCUs
// decoded before stay in the buffer.
TEST(DecodeAccuracy, TruncatedEntropyDataKeepsEarlierBlocks) {
    encode_options o;
    o.width = 256;
    o.height = 256;
    o.quality = 90;
    o.content = picture::noise;
    const bytes full = encode_jpeg(o);
    const decoded_frame complete = decode_with_library(full);
    ASSERT_EQ(complete.result, DEC_OK);
    const bytes cut = bytes(full.begin(), full.begin() + static_cast<long>(full.size() / 3)) +
                      bytes{0xFF, 0xD9};
    const decoded_frame fast = decode_with_library(cut, 0xA5);
    EXPECT_EQ(fast.result, DEC_ERR_FAST_PATH);
    const decoded_frame generic = decode_forced_generic(cut, static_cast<int32_t>(complete.pixels.size()));
    EXPECT_EQ(generic.result, DEC_ERR_STREAM);
    // The first MCU row (16 luma rows) lies well inside the kept data.
    const size_t first_rows = static_cast<size_t>(complete.aligned_width) * 16;
    for (const auto* d : {&fast, &generic}) {
        EXPECT_TRUE(std::equal(complete.pixels.begin(), complete.pixels.begin() + static_cast<long>(first_rows),
                               d->pixels.begin()));
    }
}

}  // namespace
