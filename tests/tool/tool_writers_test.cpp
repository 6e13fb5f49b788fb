// SPDX-License-Identifier: BSD-2-Clause
// The tool's outputs: plane cropping, YUV4MPEG2 framing, RGB conversion and
// chroma upsampling (by hand and against libjpeg's RGB), file-name patterns
// and PNG files.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "support/libjpeg_codec.h"
#include "support/tool_fixtures.h"
#include "output/output.h"

namespace {

using mjtool::picture;
using namespace toolfixtures;

// Aligned 32x16 planes for a visible 17x9 picture; every sample encodes its
// plane, row and column so that a misplaced byte shows.
picture coded_picture() {
    picture p;
    p.width = 17;
    p.height = 9;
    p.aligned_width = 32;
    p.aligned_height = 16;
    p.planes.resize(32 * 16 * 3 / 2);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 32; ++c) p.planes[static_cast<size_t>(r * 32 + c)] = static_cast<uint8_t>(r * 16 + c % 16);
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 16; ++c) {
                p.planes[static_cast<size_t>(512 + plane * 128 + r * 16 + c)] =
                    static_cast<uint8_t>(200 + plane * 20 + r * 2 + c % 2);
            }
        }
    }
    return p;
}

TEST(ToolWriters, CropKeepsVisibleAreaWithChromaRoundedUp) {
    const picture p = coded_picture();
    std::vector<uint8_t> out;
    mjtool::append_i420(p, true, out);
    // 17x9 luma, 9x5 chroma.
    ASSERT_EQ(out.size(), 17u * 9 + 2 * 9 * 5);
    for (int r = 0; r < 9; ++r) {
        for (int c = 0; c < 17; ++c) {
            ASSERT_EQ(out[static_cast<size_t>(r * 17 + c)], p.planes[static_cast<size_t>(r * 32 + c)]);
        }
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 9; ++c) {
                ASSERT_EQ(out[static_cast<size_t>(153 + plane * 45 + r * 9 + c)],
                          p.planes[static_cast<size_t>(512 + plane * 128 + r * 16 + c)]);
            }
        }
    }
    out.clear();
    mjtool::append_i420(p, false, out);
    EXPECT_TRUE(std::ranges::equal(out, p.planes));
}

TEST(ToolWriters, Y4mFileHasHeaderAndFrames) {
    temp_dir t;
    mjtool::writer_options o;
    o.path = t.path("a.y4m");
    o.fps_num = 30000;
    o.fps_den = 1001;
    picture a = coded_picture(), b = coded_picture();
    b.planes[0] = 77;
    {
        auto w = mjtool::make_writer(o);
        w->write(a, 0);
        w->write(b, 1);
        w->finish();
    }
    const y4m_file f = parse_y4m(read_file(o.path));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.header, "YUV4MPEG2 W17 H9 F30000:1001 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
    ASSERT_EQ(f.frames.size(), 2u);
    std::vector<uint8_t> expect;
    mjtool::append_i420(b, true, expect);
    EXPECT_EQ(f.frames[1], expect);

    // Raw I420 is the same planes without any framing.
    o.path = t.path("a.yuv");
    o.format = mjtool::output_format::yuv;
    o.crop = false;
    {
        auto w = mjtool::make_writer(o);
        w->write(a, 0);
        w->finish();
    }
    EXPECT_TRUE(std::ranges::equal(read_file(o.path), a.planes));
}

TEST(ToolWriters, FormatFollowsTheName) {
    using mjtool::output_format;
    EXPECT_EQ(mjtool::format_from_path("-"), output_format::y4m);
    EXPECT_EQ(mjtool::format_from_path("x/clip.Y4M"), output_format::y4m);
    EXPECT_EQ(mjtool::format_from_path("clip.yuv"), output_format::yuv);
    EXPECT_EQ(mjtool::format_from_path("f_%04d.png"), output_format::png);
    EXPECT_FALSE(mjtool::format_from_path("clip.mp4").has_value());
}

TEST(ToolWriters, RgbUsesBt601LimitedRange) {
    struct sample {
        uint8_t y, u, v;
        int r, g, b;
    };
    // Black, white, grey and the BT.601 primaries at 75% as test generators
    // give them (limited range), then codes beyond the range, which
    // saturate; expected RGB within rounding.
    const sample cases[] = {
        {16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255},
        {126, 128, 128, 128, 128, 128}, {65, 100, 212, 191, 0, 0},
        {112, 72, 58, 0, 191, 0},   {35, 212, 114, 0, 0, 191},
        {0, 128, 128, 0, 0, 0},      {255, 255, 255, 255, 125, 255},
    };
    for (const auto& s : cases) {
        picture p;
        p.width = p.height = 2;
        p.aligned_width = p.aligned_height = 16;
        p.planes.assign(16 * 16, s.y);
        p.planes.resize(16 * 16 + 64, s.u);
        p.planes.resize(16 * 16 + 128, s.v);
        int32_t w = 0, h = 0;
        const auto rgb = mjtool::to_rgb(p, true, w, h);
        ASSERT_EQ(w, 2);
        ASSERT_EQ(rgb.size(), 12u);
        EXPECT_NEAR(rgb[0], s.r, 2) << int(s.y) << "," << int(s.u) << "," << int(s.v);
        EXPECT_NEAR(rgb[1], s.g, 2) << int(s.y) << "," << int(s.u) << "," << int(s.v);
        EXPECT_NEAR(rgb[2], s.b, 2) << int(s.y) << "," << int(s.u) << "," << int(s.v);
    }
}

TEST(ToolWriters, RgbInterpolatesChroma) {
    // Visible 4x4 over aligned 16x16 planes: U rises across, V down; the
    // padding chroma is 0, which must never leak into the edges.
    picture p;
    p.width = p.height = 4;
    p.aligned_width = p.aligned_height = 16;
    p.planes.assign(16 * 16, 126);
    p.planes.resize(16 * 16 + 128, 0);
    uint8_t* u = p.planes.data() + 256;
    uint8_t* v = u + 64;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            u[r * 8 + c] = c == 0 ? 100 : 140;
            v[r * 8 + c] = r == 0 ? 100 : 140;
        }
    }
    int32_t w = 0, h = 0;
    const auto rgb = mjtool::to_rgb(p, true, w, h);
    ASSERT_EQ(rgb.size(), 48u);
    // 3/4 of the nearer sample and 1/4 of the farther; edges repeat.
    const double ramp[4] = {100, 110, 130, 140};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint8_t* px = &rgb[static_cast<size_t>((y * 4 + x) * 3)];
            const double luma = 255.0 / 219 * 110;
            EXPECT_NEAR(px[0], luma + 1.402 * 255 / 224 * (ramp[y] - 128), 1) << x << "," << y;
            EXPECT_NEAR(px[2], luma + 1.772 * 255 / 224 * (ramp[x] - 128), 1) << x << "," << y;
        }
    }
}

// libjpeg's own RGB of a frame, with its default (interpolating) upsampling.
std::vector<uint8_t> libjpeg_rgb(const std::vector<uint8_t>& frame) {
    struct trap {
        jpeg_error_mgr mgr;
        std::jmp_buf jump;
    } t{};
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&t.mgr);
    t.mgr.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<trap*>(info->err)->jump, 1); };
    std::vector<uint8_t> rgb;
    if (setjmp(t.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, frame.data(), static_cast<unsigned long>(frame.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    rgb.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return rgb;
}

TEST(ToolWriters, RgbMatchesLibjpegUpsampling) {
    // Sizes that are not whole MCUs, so that the cropped edges count.
    for (const auto& [width, height] : {std::pair{72, 40}, std::pair{101, 67}}) {
        testsupport::encode_options o;
        o.width = width;
        o.height = height;
        o.quality = 95;
        o.content = testsupport::picture::photo_like;
        const std::vector<uint8_t> frame = testsupport::encode_jpeg(o);
        const std::vector<uint8_t> ref = libjpeg_rgb(frame);
        const mjtool::decode_outcome d = mjtool::decode_jpeg(frame);
        ASSERT_EQ(d.result, 0);
        int32_t w = 0, h = 0;
        const std::vector<uint8_t> ours = mjtool::to_rgb(d.pic, true, w, h);
        ASSERT_EQ(ours.size(), ref.size());
        // About 40 dB (the limited-range round trip costs some); repeated
        // chroma samples give 32 to 33 dB.
        EXPECT_GE(psnr(ours.data(), ref.data(), ref.size()), 38.0) << width << "x" << height;
    }
}

TEST(ToolWriters, FramePatterns) {
    EXPECT_EQ(mjtool::expand_frame_pattern("out/f_%04d.png", 7), "out/f_0007.png");
    EXPECT_EQ(mjtool::expand_frame_pattern("f%d.png", 12345), "f12345.png");
    EXPECT_EQ(mjtool::expand_frame_pattern("f%3d.png", 5), "f  5.png");
    EXPECT_EQ(mjtool::expand_frame_pattern("100%%_%02d.png", 3), "100%_03.png");
    EXPECT_FALSE(mjtool::has_frame_pattern("100%%.png"));
    EXPECT_TRUE(mjtool::has_frame_pattern("f_%04d.png"));
    for (const char* bad : {"f_%s.png", "%d_%d.png", "f_%.png", "f_%-4d.png", "f%099d.png"}) {
        EXPECT_THROW(mjtool::has_frame_pattern(bad), mjtool::output_error) << bad;
    }
}

TEST(ToolWriters, PngReadsBackAsTheRgbPicture) {
    temp_dir t;
    const picture p = coded_picture();
    mjtool::writer_options o;
    o.path = t.path("f_%02d.png");
    o.format = mjtool::output_format::png;
    auto w = mjtool::make_writer(o);
    EXPECT_FALSE(w->frame_limit().has_value());
    w->write(p, 3);
    w->finish();

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, t.path("f_03.png").c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(image.width, 17u);
    EXPECT_EQ(image.height, 9u);
    int32_t rw = 0, rh = 0;
    EXPECT_EQ(read, mjtool::to_rgb(p, true, rw, rh));
    // Encoded ahead (on a decoding thread), the file is the same bytes; a
    // grey picture of its geometry does not take them along.
    picture ahead = p;
    w->encode_ahead(ahead);
    ASSERT_NE(ahead.encoded, nullptr);
    w->write(ahead, 4);
    EXPECT_EQ(read_file(t.path("f_04.png")), read_file(t.path("f_03.png")));
    EXPECT_EQ(mjtool::grey_like(ahead).encoded, nullptr);

    o.path = t.path("one.png");
    EXPECT_EQ(mjtool::make_writer(o)->frame_limit(), 1u);
    // A folder that cannot take the file fails before any decoding.
    o.path = t.path("missing/dir/one.png");
    EXPECT_THROW(mjtool::make_writer(o), mjtool::output_error);
    o.format = mjtool::output_format::y4m;
    o.path = t.path("missing/dir/a.y4m");
    EXPECT_THROW(mjtool::make_writer(o), mjtool::output_error);
}

}  // namespace
