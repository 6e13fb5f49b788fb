// SPDX-License-Identifier: BSD-2-Clause
// What the tool reports about a frame (decoding path and why) and how it
// decodes one, including the messages for frames it cannot decode.
#include <gtest/gtest.h>

#include <algorithm>

#include "frame_decode.h"
#include "pipeline.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"
#include "mjframe_helpers.h"

namespace {

using testsupport::bytes;

bytes libjpeg_frame(bool optimize, int restart_mcus = 0) {
    testsupport::encode_options o;
    o.width = 40;
    o.height = 24;
    o.optimize = optimize;
    o.restart_mcus = restart_mcus;
    return testsupport::encode_jpeg(o);
}

// Position of the first segment with `code` before the scan, or 0.
size_t find_segment(const bytes& f, uint8_t code) {
    size_t pos = 2;
    while (pos + 4 <= f.size() && f[pos] == 0xFF && f[pos + 1] != 0xDA) {
        if (f[pos + 1] == code) return pos;
        pos += 2 + (static_cast<size_t>(f[pos + 2]) << 8 | f[pos + 3]);
    }
    return 0;
}

bytes without_dht(bytes f) {
    while (const size_t at = find_segment(f, 0xC4)) {
        const size_t len = 2 + (static_cast<size_t>(f[at + 2]) << 8 | f[at + 3]);
        f.erase(f.begin() + static_cast<ptrdiff_t>(at), f.begin() + static_cast<ptrdiff_t>(at + len));
    }
    return f;
}

bytes with_avi1(const bytes& f) {
    bytes payload = {'A', 'V', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes out(f.begin(), f.begin() + 2);
    const bytes app0 = testsupport::segment(0xE0, payload);
    out.insert(out.end(), app0.begin(), app0.end());
    out.insert(out.end(), f.begin() + 2, f.end());
    return out;
}

TEST(ToolFrame, ReportsTheDecodingPathAndWhy) {
    struct path_case {
        const char* name;
        bytes frame;
        mjtool::decode_path path;
        const char* reason;
    };
    const bytes standard = libjpeg_frame(false), own = libjpeg_frame(true);
    testsupport::encode_options table_zero;
    table_zero.width = 40;
    table_zero.height = 24;
    table_zero.dc_tables = table_zero.ac_tables = {0, 0, 0};
    const path_case cases[] = {
        {"every component on table 0", testsupport::encode_jpeg(table_zero),
         mjtool::decode_path::generic, "own table selectors"},
        {"standard DHT", standard, mjtool::decode_path::fast, "standard tables"},
        {"optimised DHT", own, mjtool::decode_path::generic, "own tables"},
        {"no DHT", without_dht(standard), mjtool::decode_path::fast, "no tables"},
        // An AVI1 mark changes nothing.
        {"AVI1 without DHT", with_avi1(without_dht(standard)), mjtool::decode_path::fast,
         "no tables"},
        {"AVI1 with standard DHT", with_avi1(standard), mjtool::decode_path::fast,
         "standard tables"},
        {"AVI1 with own DHT", with_avi1(own), mjtool::decode_path::generic, "own tables"},
    };
    for (const auto& c : cases) {
        const mjtool::frame_analysis a = mjtool::analyze_frame(c.frame);
        ASSERT_EQ(a.result, DEC_OK) << c.name;
        EXPECT_EQ(a.path, c.path) << c.name;
        EXPECT_EQ(a.reason, c.reason) << c.name;
    }
}

TEST(ToolFrame, DescribesGeometryAndRestartInterval) {
    const mjtool::frame_analysis a = mjtool::analyze_frame(libjpeg_frame(false, 2));
    ASSERT_EQ(a.result, DEC_OK);
    EXPECT_EQ(a.restart_interval, 2);
    EXPECT_EQ(mjtool::describe(a),
              "40x24 4:2:0, restart interval 2, fast path (standard tables), buffer 2304 bytes");
    EXPECT_EQ(mjtool::analyze_frame(libjpeg_frame(false)).restart_interval, 0);

    // 4:4:4 and grey by name; 8-row MCUs round the rows to 8 (48 x 24).
    testsupport::encode_options full;
    full.width = 40;
    full.height = 20;
    full.same_h = full.same_v = 1;
    EXPECT_EQ(mjtool::describe(mjtool::analyze_frame(testsupport::encode_jpeg(full))),
              "40x20 4:4:4, restart interval none, fast path (standard tables), buffer 1728 bytes");
    testsupport::encode_options grey = full;
    grey.components = 1;
    grey.optimize = true;
    EXPECT_EQ(mjtool::describe(mjtool::analyze_frame(testsupport::encode_jpeg(grey))),
              "40x20 grey, restart interval none, generic path (own tables), buffer 1728 bytes");
}

TEST(ToolFrame, RefusedFramesCarryTheResultName) {
    bytes f = libjpeg_frame(false);
    const size_t sof = find_segment(f, 0xC0);
    ASSERT_NE(sof, 0u);
    f[sof + 11] = 0x12;  // luma 1x2, chroma 1x1: 4:4:0
    EXPECT_EQ(mjtool::analyze_frame(f).result, DEC_ERR_SAMPLING);
    const mjtool::decode_outcome d = mjtool::decode_jpeg(f);
    EXPECT_EQ(d.result, DEC_ERR_SAMPLING);
    // With the settings that write 4:2:0 instead, as every front end says.
    EXPECT_EQ(d.message.substr(0, d.message.find(';')),
              "DEC_ERR_SAMPLING: 4:4:0 sampling (1x2, 1x1, 1x1) is not supported");
    EXPECT_NE(d.message.find("; to write 4:2:0: FFmpeg -pix_fmt yuvj420p, "), std::string::npos);
    EXPECT_EQ(mjtool::analyze_frame({}).result, DEC_ERR_STREAM);

    // A frame the container cut short says so next to the result.
    const bytes whole = libjpeg_frame(false);
    mjtool::frame_packet cut;
    cut.data.assign(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2));
    cut.declared = whole.size();
    cut.truncated = true;
    const mjtool::decode_outcome t = mjtool::decode_packet(cut);
    EXPECT_EQ(t.result, DEC_ERR_STREAM);  // no EOI after the cut
    EXPECT_NE(t.message.find(mjframe_result_name(t.result)), std::string::npos) << t.message;
    EXPECT_NE(t.message.find("the input ends inside this frame: " +
                             std::to_string(cut.data.size()) + " of " +
                             std::to_string(whole.size()) + " bytes"),
              std::string::npos)
        << t.message;

    mjtool::frame_packet refused;
    refused.problem = "chunk too large";
    const mjtool::decode_outcome r = mjtool::decode_packet(refused);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.message, "chunk too large");
}

TEST(ToolFrame, DecodedPictureHasTheLibraryGeometry) {
    const bytes f = libjpeg_frame(false);
    const mjtool::decode_outcome d = mjtool::decode_jpeg(f);
    ASSERT_EQ(d.result, DEC_OK);
    EXPECT_EQ(d.pic.width, 40);
    EXPECT_EQ(d.pic.height, 24);
    EXPECT_EQ(d.pic.aligned_width, 48);
    EXPECT_EQ(d.pic.aligned_height, 32);
    const testsupport::decoded_frame ref = testsupport::decode_with_library(f);
    EXPECT_TRUE(std::ranges::equal(d.pic.planes, ref.pixels));
}

// The tool's planes are not zero-filled (a frame claiming a huge picture
// must cost its bytes, not its claim), so a DEC_OK picture has to be written
// whole: pictures from buffers filled with 0x00 and with 0xFF agree, for
// edge geometries on both paths. A pooled buffer that held another picture,
// or a refused frame's partial one, gives the same picture again.
TEST(ToolFrame, PlanesAreWrittenWholeWithoutZeroFill) {
    struct geometry {
        int width, height;
        bool is420, optimize;
        int restart_mcus;
    };
    const geometry cases[] = {
        {1, 1, true, false, 0},     {17, 9, true, false, 0},   {33, 31, false, false, 0},
        {40, 24, true, true, 3},    {15, 17, false, true, 0},  {640, 360, true, false, 0},
        {641, 361, false, false, 7},
    };
    const auto pool = mjmedia::make_plane_pool(uint64_t{1} << 30);
    for (const geometry& g : cases) {
        SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height) +
                     (g.is420 ? " 4:2:0" : " 4:2:2") + (g.optimize ? " own tables" : ""));
        testsupport::encode_options o;
        o.width = g.width;
        o.height = g.height;
        o.is420 = g.is420;
        o.optimize = g.optimize;
        o.restart_mcus = g.restart_mcus;
        const bytes f = testsupport::encode_jpeg(o);
        const testsupport::decoded_frame zeros = testsupport::decode_with_library(f, 0x00);
        const testsupport::decoded_frame ones = testsupport::decode_with_library(f, 0xFF);
        ASSERT_EQ(zeros.result, DEC_OK);
        EXPECT_EQ(zeros.pixels, ones.pixels);

        // The same picture twice from the pool, with a refused frame of the
        // same claim between them, which leaves its partial picture behind.
        const bytes cut = [&] {
            bytes c(f.begin(), f.begin() + static_cast<ptrdiff_t>(f.size() * 2 / 3));
            c.insert(c.end(), {0xFF, 0xD9});
            return c;
        }();
        for (const bytes* frame : {&f, &cut, &f}) {
            const mjtool::decode_outcome d = mjtool::decode_jpeg(*frame, pool);
            if (frame == &cut) {
                EXPECT_TRUE(d.pic.planes.empty());
                continue;
            }
            ASSERT_EQ(d.result, DEC_OK);
            EXPECT_TRUE(std::ranges::equal(d.pic.planes, zeros.pixels));
        }
    }
    // Large pictures came back to the pool and were served again.
    EXPECT_GT(mjmedia::pool_stats(*pool).reused, 0u);
    EXPECT_GT(mjmedia::pool_stats(*pool).kept_bytes, 0u);
}

// Within its limit (plus two pictures the budget does not count) the pool
// keeps released mappings for reuse; past it, it returns them to the
// system, so freed pictures do not pile up whatever the thread count.
TEST(ToolFrame, PlanePoolKeepsWithinItsLimit) {
    const size_t big = 3 * mjmedia::mapped_plane_bytes;
    const auto pool = mjmedia::make_plane_pool(0);  // no budget: the slack alone
    {
        mjtool::plane_bytes a(pool), b(pool), c(pool);
        for (mjtool::plane_bytes* p : {&a, &b, &c}) {
            p->resize_uninitialised(big);  // buffers in use are never refused
            p->back() = 1;
        }
    }
    EXPECT_EQ(mjmedia::pool_stats(*pool).mapped, 3u);
    EXPECT_EQ(mjmedia::pool_stats(*pool).kept_bytes, 2 * big);  // one went back
    mjtool::plane_bytes d(pool);
    d.resize_uninitialised(big);
    EXPECT_EQ(mjmedia::pool_stats(*pool).reused, 1u);
    EXPECT_EQ(mjmedia::pool_stats(*pool).kept_bytes, big);
    // Small buffers are plain heap blocks, never pooled.
    mjtool::plane_bytes e(pool);
    e.assign(100, 7);
    e.resize(200, 9);
    EXPECT_EQ(e[99], 7);
    EXPECT_EQ(e[100], 9);
    EXPECT_EQ(mjmedia::pool_stats(*pool).mapped, 3u);
}

}  // namespace
