// The tool's outputs: plane cropping, YUV4MPEG2 framing, RGB conversion,
// file-name patterns and PNG files, on synthetic pictures.
#include <png.h>

#include <gtest/gtest.h>

#include "test_fixtures.h"
#include "writers.h"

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
    // 32 * 16 * 3 / 2 = 768 bytes: 512 of luma, then two chroma planes of 16x8 = 128 bytes each.
    p.planes.resize(32 * 16 * 3 / 2);
    for (int r = 0; r < 16; ++r) {
        // The largest value is 15 * 16 + 15 = 255, so the cast loses nothing; columns 0 and 16 of
        // a row share a value.
        for (int c = 0; c < 32; ++c) p.planes[static_cast<size_t>(r * 32 + c)] = static_cast<uint8_t>(r * 16 + c % 16);
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 16; ++c) {
                // The first chroma plane holds 200 to 215 and the second 220 to 235, so swapped
                // planes cannot compare equal.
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
            // Output rows are packed at the visible width of 17, while source rows stay 32 apart:
            // row 1 starts at byte 17 of the output and byte 32 of the planes.
            ASSERT_EQ(out[static_cast<size_t>(r * 17 + c)], p.planes[static_cast<size_t>(r * 32 + c)]);
        }
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 9; ++c) {
                // Cropped chroma starts after 17 * 9 = 153 luma bytes, and each plane takes 9 * 5
                // = 45, so the second starts at 198. The source offsets are those of
                // coded_picture().
                ASSERT_EQ(out[static_cast<size_t>(153 + plane * 45 + r * 9 + c)],
                          p.planes[static_cast<size_t>(512 + plane * 128 + r * 16 + c)]);
            }
        }
    }
    // Emptied so that the comparison below sees only the bytes of the uncropped call.
    out.clear();
    mjtool::append_i420(p, false, out);
    EXPECT_EQ(out, p.planes);
}

TEST(ToolWriters, Y4mFileHasHeaderAndFrames) {
    temp_dir t;
    mjtool::writer_options o;
    o.path = t.path("a.y4m");
    o.fps_num = 30000;
    o.fps_den = 1001;
    picture a = coded_picture(), b = coded_picture();
    // This byte is 0 in the other picture, so the two frames differ and a repeated first frame
    // would show.
    b.planes[0] = 77;
    {
        // The inner scope destroys the writer before the file is read back.
        auto w = mjtool::make_writer(o);
        w->write(a, 0);
        w->write(b, 1);
        w->finish();
    }
    const y4m_file f = parse_y4m(read_file(o.path));
    ASSERT_TRUE(f.ok);
    // The size is the visible 17x9, not the aligned 32x16, although the options leave crop at its
    // default.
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
    EXPECT_EQ(read_file(o.path), a.planes);
}

TEST(ToolWriters, FormatFollowsTheName) {
    using mjtool::output_format;
    EXPECT_EQ(mjtool::format_from_path("-"), output_format::y4m);
    // The extension is matched without regard to case.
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
        // resize() fills only the bytes it adds, so the luma stays as assigned and 64 bytes of u,
        // then 64 of v, follow it.
        p.planes.resize(16 * 16 + 64, s.u);
        p.planes.resize(16 * 16 + 128, s.v);
        int32_t w = 0, h = 0;
        const auto rgb = mjtool::to_rgb(p, true, w, h);
        ASSERT_EQ(w, 2);
        ASSERT_EQ(rgb.size(), 12u);
        // For {65, 100, 212}, red is 1.164 * (65 - 16) + 1.596 * (212 - 128), about 191. For all
        // 255, green stays in range at about 278 - 103 - 50 = 125 while red and blue saturate.
        EXPECT_NEAR(rgb[0], s.r, 2) << int(s.y) << "," << int(s.u) << "," << int(s.v);
        EXPECT_NEAR(rgb[1], s.g, 2) << int(s.y) << "," << int(s.u) << "," << int(s.v);
        EXPECT_NEAR(rgb[2], s.b, 2) << int(s.y) << "," << int(s.u) << "," << int(s.v);
    }
}

TEST(ToolWriters, FramePatterns) {
    EXPECT_EQ(mjtool::expand_frame_pattern("out/f_%04d.png", 7), "out/f_0007.png");
    EXPECT_EQ(mjtool::expand_frame_pattern("f%d.png", 12345), "f12345.png");
    // Without the 0 flag the number is padded with spaces.
    EXPECT_EQ(mjtool::expand_frame_pattern("f%3d.png", 5), "f  5.png");
    EXPECT_EQ(mjtool::expand_frame_pattern("100%%_%02d.png", 3), "100%_03.png");
    // An escaped percent sign alone does not make a name a pattern.
    EXPECT_FALSE(mjtool::has_frame_pattern("100%%.png"));
    EXPECT_TRUE(mjtool::has_frame_pattern("f_%04d.png"));
    // Refused in turn: another conversion, two numbers, no conversion, a flag other than 0, and a
    // width of 99.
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
    // The index given here fills the pattern, so the first picture written lands in f_03.png.
    w->write(p, 3);
    w->finish();

    png_image image{};
    // libpng checks the version before it reads, and needs the rest of the structure zeroed.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, t.path("f_03.png").c_str()));
    // Set after the begin call, which stores the file's own format here, and before
    // PNG_IMAGE_SIZE, which depends on it: 17 * 9 * 3 = 459 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(image.width, 17u);
    EXPECT_EQ(image.height, 9u);
    int32_t rw = 0, rh = 0;
    // PNG is lossless, so the bytes must match exactly, with no tolerance.
    EXPECT_EQ(read, mjtool::to_rgb(p, true, rw, rh));

    o.path = t.path("one.png");
    // A plain name holds one picture, whereas the pattern above gave no limit.
    EXPECT_EQ(mjtool::make_writer(o)->frame_limit(), 1u);
    // A folder that cannot take the file fails before any decoding.
    o.path = t.path("missing/dir/one.png");
    EXPECT_THROW(mjtool::make_writer(o), mjtool::output_error);
    o.format = mjtool::output_format::y4m;
    o.path = t.path("missing/dir/a.y4m");
    EXPECT_THROW(mjtool::make_writer(o), mjtool::output_error);
}

}  // namespace
