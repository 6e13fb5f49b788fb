// SPDX-License-Identifier: BSD-2-Clause
// Packets that hold the two fields of an interlaced frame (capture cards
// write them so into AVI chunks, MP4 samples and Matroska blocks), woven into
// one frame by the helper every front end shares; and image files, whose
// first JPEG is their one picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fields.h"
#include "frame_decode.h"
#include "input/input.h"
#include "mjframe.h"
#include "support/libjpeg_codec.h"
#include "support/tool_fixtures.h"

namespace {

using testsupport::bytes;
using namespace toolfixtures;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

run_result mjframe(const std::string& args) { return run_shell(quote(tool_path) + " " + args); }

// The rows of one parity (0: lines 0, 2, ...) of an RGB picture.
std::vector<uint8_t> field_rows(const std::vector<uint8_t>& rgb, int width, int height, int parity) {
    std::vector<uint8_t> out;
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int r = parity; r < height; r += 2) {
        out.insert(out.end(), rgb.begin() + static_cast<ptrdiff_t>(r * stride),
                   rgb.begin() + static_cast<ptrdiff_t>((r + 1) * stride));
    }
    return out;
}

// An AVI1 APP0 with this polarity right after the SOI, as capture cards
// mark each field.
bytes with_avi1(const bytes& jpeg, int polarity) {
    const bytes app0 = {0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', static_cast<uint8_t>(polarity),
                        0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    append(out, app0);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

struct field_pair {
    bytes first, second;  // in packet order: the odd lines, then the even ones
};

// libjpeg's fields of a picture `height` lines high.
field_pair libjpeg_fields(testsupport::encode_options o, int height) {
    const auto rgb = testsupport::make_picture(o.width, height, o.content, o.seed);
    o.height = height / 2;
    return {testsupport::encode_rgb(field_rows(rgb, o.width, height, 1), o),
            testsupport::encode_rgb(field_rows(rgb, o.width, height, 0), o)};
}

bytes packet_of(const bytes& first, const bytes& second, size_t padding = 0) {
    bytes p = first;
    p.insert(p.end(), padding, 0x00);  // capture cards align the second field
    append(p, second);
    return p;
}

std::vector<uint8_t> decode_alone(const bytes& jpeg, frame_inspection& g) {
    inspect_frame(jpeg.size(), jpeg.data(), &g);
    EXPECT_EQ(g.result, DEC_OK) << g.reason;
    std::vector<uint8_t> out(static_cast<size_t>(std::max(g.buffer_size, 0)));
    EXPECT_EQ(decode_frame(static_cast<int32_t>(jpeg.size()), jpeg.data(), 0, out.data()), DEC_OK);
    return out;
}

// Each field decoded alone, its rows (and its chroma rows) on every other
// line of the frame: the first field on the odd lines, as FFmpeg weaves.
std::vector<uint8_t> weave_by_hand(const field_pair& f) {
    frame_inspection g{}, g2{};
    const auto bottom = decode_alone(f.first, g), top = decode_alone(f.second, g2);
    const size_t w = static_cast<size_t>(g.aligned_width), rows = static_cast<size_t>(g.aligned_height);
    std::vector<uint8_t> frame(bottom.size() * 2);
    const auto plane = [&](size_t field_at, size_t frame_at, size_t stride, size_t n) {
        for (size_t r = 0; r < n; ++r) {
            std::memcpy(&frame[frame_at + (2 * r + 1) * stride], &bottom[field_at + r * stride], stride);
            std::memcpy(&frame[frame_at + 2 * r * stride], &top[field_at + r * stride], stride);
        }
    };
    plane(0, 0, w, rows);
    plane(w * rows, 2 * w * rows, w / 2, rows / 2);
    plane(w * rows + w * rows / 4, 2 * w * rows + w * rows / 2, w / 2, rows / 2);
    return frame;
}

// ------------------------------------------------------------ the weave

TEST(Fields, WovenFrameIsEachFieldDecodedAloneOnAlternateLines) {
    struct weave_case {
        const char* name;
        testsupport::encode_options options;
        int height;
    };
    testsupport::encode_options yuv420, stacked, yuv422, restart;
    yuv420.width = 64;                     // fields of 40 lines: 48 decoded, so padding rows weave too
    stacked.width = 48, stacked.stacked_422 = true;
    yuv422.width = 40, yuv422.is420 = false, yuv422.optimize = true;
    restart.width = 80, restart.restart_mcus = 2, restart.content = testsupport::picture::noise;
    const weave_case cases[] = {
        {"4:2:0, 40-line fields", yuv420, 80},
        {"FFmpeg's 4:2:2", stacked, 96},
        {"4:2:2, optimised tables", yuv422, 44},
        {"restart intervals", restart, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const field_pair f = libjpeg_fields(c.options, c.height);
        const bytes packet = packet_of(f.first, f.second, 5);
        packet_inspection look;
        packet_inspect(packet.size(), packet.data(), c.height, &look);
        ASSERT_EQ(look.picture.result, DEC_OK) << look.picture.reason;
        ASSERT_EQ(look.fields, 2);
        EXPECT_EQ(look.picture.width, c.options.width);
        EXPECT_EQ(look.picture.height, c.height);
        EXPECT_EQ(look.field_size[0], f.first.size());
        EXPECT_EQ(look.field_offset[1], f.first.size() + 5);

        const std::vector<uint8_t> expected = weave_by_hand(f);
        ASSERT_EQ(static_cast<size_t>(look.picture.buffer_size), expected.size());
        // Guard bytes past the buffer: the weave writes no further.
        std::vector<uint8_t> out(expected.size() + 64, 0xA5);
        int32_t failed = 7;
        EXPECT_EQ(packet_decode(packet.size(), packet.data(), &look, out.data(), &failed), DEC_OK);
        EXPECT_EQ(failed, -1);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(expected.size()), out.end(),
                                [](uint8_t b) { return b == 0xA5; }));

        // The tool's decoding and its words.
        const mjtool::decode_outcome d = mjtool::decode_jpeg(packet, nullptr, c.height);
        ASSERT_EQ(d.result, DEC_OK) << d.message;
        EXPECT_EQ(d.pic.height, c.height);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.pic.planes.data()));
        const std::string line = mjtool::describe(mjtool::analyze_frame(packet, c.height));
        std::string woven = std::to_string(c.options.width);
        woven += 'x';
        woven += std::to_string(c.height);
        woven += " (two fields of ";
        EXPECT_TRUE(contains(line, woven)) << line;
    }
}

// What is not a pair of fields, and a pair that is damaged.
TEST(Fields, OddPackets) {
    testsupport::encode_options o;
    o.width = 48;
    const field_pair f = libjpeg_fields(o, 64);
    testsupport::encode_options other = o;
    other.height = 24;
    const bytes narrower_field = testsupport::encode_jpeg(other);
    // The first field with a thumbnail in an APP1: its EOI is not the field's.
    bytes with_thumbnail(f.first.begin(), f.first.begin() + 2);
    bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    append(app1, narrower_field);
    app1[2] = static_cast<uint8_t>((app1.size() - 2) >> 8);
    app1[3] = static_cast<uint8_t>(app1.size() - 2);
    append(with_thumbnail, app1);
    with_thumbnail.insert(with_thumbnail.end(), f.first.begin() + 2, f.first.end());
    const bytes cut_second(f.second.begin(), f.second.begin() + 40);  // inside its tables

    struct odd_case {
        const char* name;
        bytes packet;
        int32_t frame_height;
        int32_t result;
        int32_t fields;
        int32_t height;          // of the picture, DEC_OK only
        const char* words = "";  // in the reason of a refused packet
    };
    const odd_case cases[] = {
        {"bare stream: no frame height", packet_of(f.first, f.second), 0, DEC_OK, 1, 32},
        {"frame height not twice the field's", packet_of(f.first, f.second), 66, DEC_OK, 1, 32},
        {"full-height picture with an image after it", packet_of(f.first, f.second), 32, DEC_OK, 1, 32},
        {"a lone field", f.first, 64, DEC_ERR_STREAM, 1, 0,
         "one field of 48x32 where the track's frames are 48x64: the second field is missing"},
        {"a lone field and junk without a start of image", packet_of(f.first, {0x12, 0xFF, 0xD8, 0x00}),
         64, DEC_ERR_STREAM, 1, 0, "the second field is missing"},
        {"a cut first field", bytes(f.first.begin(), f.first.end() - 30), 64, DEC_ERR_STREAM, 1, 0,
         "the second field is missing (the first ends early)"},
        {"three images: the third is not read", packet_of(packet_of(f.first, f.second), f.first), 64,
         DEC_OK, 2, 64},
        {"thumbnail inside the first field", packet_of(with_thumbnail, f.second, 3), 64, DEC_OK, 2, 64},
        {"fields of different sizes", packet_of(f.first, narrower_field), 64, DEC_ERR_STREAM, 1, 0,
         "two images of different sizes in one packet, 48x32 4:2:0 then 48x24 4:2:0"},
        {"second field cut in its headers", packet_of(f.first, cut_second), 64, DEC_ERR_STREAM, 1, 0,
         "(the second of two fields)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packet_inspection look;
        packet_inspect(c.packet.size(), c.packet.data(), c.frame_height, &look);
        EXPECT_EQ(look.picture.result, c.result) << look.picture.reason;
        EXPECT_EQ(look.fields, c.fields);
        EXPECT_TRUE(contains(look.picture.reason, c.words)) << look.picture.reason;
        if (c.result != DEC_OK) {
            // Refused whole: the tool never shows the first field alone.
            EXPECT_NE(mjtool::decode_jpeg(c.packet, nullptr, c.frame_height).result, DEC_OK);
            continue;
        }
        EXPECT_EQ(look.picture.height, c.height);
        std::vector<uint8_t> out(static_cast<size_t>(look.picture.buffer_size));
        EXPECT_EQ(packet_decode(c.packet.size(), c.packet.data(), &look, out.data(), nullptr), DEC_OK);
        if (c.fields == 2) {
            EXPECT_EQ(out, weave_by_hand(f));
        }
    }
}

// The end of the first image, by its segments and entropy-coded data.
TEST(Fields, ImageSizeWalksSegmentsAndEntropyData) {
    testsupport::encode_options o;
    o.content = testsupport::picture::noise;  // stuffed 0xFF bytes
    o.restart_mcus = 1;
    const bytes jpeg = testsupport::encode_jpeg(o);
    const bytes two = packet_of(jpeg, jpeg, 2);
    EXPECT_EQ(jpeg_image_size(two.size(), two.data()), jpeg.size());
    EXPECT_EQ(jpeg_image_size(jpeg.size() - 2, jpeg.data()), 0u);  // no EOI
    EXPECT_EQ(jpeg_image_size(jpeg.size() - 2, jpeg.data() + 2), 0u);  // no SOI
}

// ------------------------------------------------------------ FFmpeg's order

// Two-field AVIs built from frames FFmpeg and libjpeg wrote, with and
// without AVI1 marks of either polarity: the tool's frames are FFmpeg's.
TEST(Fields, ToolWeavesAsFfmpegDoes) {
    REQUIRE_TOOL();
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (Debian: apt-get install ffmpeg)";
    temp_dir t;
    constexpr int width = 64, height = 80, frames = 2;
    struct encoder {
        const char* name;
        const char* pix_fmt;  // FFmpeg's, or nullptr: libjpeg
        bool chroma_compared;
    };
    // FFmpeg turns a woven 4:2:2 frame into 4:2:0 across the two fields;
    // the weave keeps each field's own chroma rows, so only luma compares.
    const encoder encoders[] = {{"FFmpeg 4:2:0", "yuvj420p", true},
                                {"FFmpeg 4:2:2", "yuvj422p", false},
                                {"libjpeg 4:2:0", nullptr, true}};
    struct mark {
        const char* name;
        int first, second;  // polarity bytes, -1: no AVI1
    };
    const mark marks[] = {{"no AVI1", -1, -1}, {"AVI1 0 0", 0, 0}, {"AVI1 1 1", 1, 1},
                          {"AVI1 1 0", 1, 0}, {"AVI1 0 1", 0, 1}};
    for (const auto& e : encoders) {
        SCOPED_TRACE(e.name);
        std::vector<field_pair> pairs;
        for (int k = 0; k < frames; ++k) {
            const auto rgb = testsupport::make_picture(width, height, testsupport::picture::photo_like,
                                                       static_cast<uint32_t>(k + 1));
            field_pair f;
            for (int parity : {1, 0}) {
                bytes jpeg;
                const auto rows = field_rows(rgb, width, height, parity);
                if (e.pix_fmt == nullptr) {
                    testsupport::encode_options o;
                    o.width = width;
                    o.height = height / 2;
                    jpeg = testsupport::encode_rgb(rows, o);
                } else {
                    const std::string raw = t.path("field.rgb"), out = t.path("field.jpg");
                    write_file(raw, rows);
                    // Standard tables: an AVI1 frame without DHT takes them.
                    const run_result enc = run_shell(
                        "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " +
                        std::to_string(width) + "x" + std::to_string(height / 2) + " -i " + quote(raw) +
                        " -pix_fmt " + e.pix_fmt + " -huffman default -f mjpeg " + quote(out));
                    ASSERT_EQ(enc.status, 0) << enc.err;
                    jpeg = read_file(out);
                }
                (parity == 1 ? f.first : f.second) = jpeg;
            }
            pairs.push_back(f);
        }
        for (const auto& m : marks) {
            SCOPED_TRACE(m.name);
            std::vector<bytes> packets;
            for (const auto& f : pairs) {
                packets.push_back(packet_of(m.first < 0 ? f.first : with_avi1(f.first, m.first),
                                            m.second < 0 ? f.second : with_avi1(f.second, m.second)));
            }
            avi_layout layout;
            layout.width = width;
            layout.height = height;
            const std::string avi = t.path("fields.avi"), ours = t.path("ours.y4m"), ref = t.path("ref.yuv");
            write_file(avi, simple_avi(packets, layout));
            const run_result dec = mjframe("decode -q " + quote(avi) + " -o " + quote(ours));
            ASSERT_EQ(dec.status, 0) << dec.err;
            const y4m_file y = parse_y4m(read_file(ours));
            ASSERT_TRUE(y.ok);
            ASSERT_EQ(y.height, height);
            ASSERT_EQ(y.frames.size(), static_cast<size_t>(frames));
            const run_result fd = run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quote(avi) +
                                            " -vf scale=out_range=tv,format=yuv420p -f rawvideo " + quote(ref));
            ASSERT_EQ(fd.status, 0) << fd.err;
            const bytes reference = read_file(ref);
            constexpr size_t luma = width * height, chroma = luma / 4, frame_bytes = luma + 2 * chroma;
            ASSERT_EQ(reference.size(), frame_bytes * frames);
            for (size_t i = 0; i < y.frames.size(); ++i) {
                const uint8_t* r = reference.data() + i * frame_bytes;
                const uint8_t* o = y.frames[i].data();
                EXPECT_GE(psnr(o, r, luma), 42.0) << "frame " << i;
                if (e.chroma_compared) {
                    EXPECT_GE(psnr(o + luma, r + luma, chroma), 40.0) << "frame " << i;
                    EXPECT_GE(psnr(o + luma + chroma, r + luma + chroma, chroma), 40.0) << "frame " << i;
                }
            }
        }
    }
}

// The same packets in Matroska and QuickTime (FFmpeg's remux): the frame
// height comes from their own headers.
TEST(Fields, MatroskaAndQuickTimeGiveTheAvisFrames) {
    REQUIRE_TOOL();
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (Debian: apt-get install ffmpeg)";
    temp_dir t;
    testsupport::encode_options o;
    o.width = 48;
    const field_pair f = libjpeg_fields(o, 64);
    avi_layout layout;
    layout.width = 48;
    layout.height = 64;
    write_file(t.path("f.avi"), simple_avi({packet_of(f.first, f.second), packet_of(f.first, f.second)}, layout));
    ASSERT_EQ(mjframe("decode -q " + quote(t.path("f.avi")) + " -o " + quote(t.path("avi.y4m"))).status, 0);
    const y4m_file avi = parse_y4m(read_file(t.path("avi.y4m")));
    ASSERT_EQ(avi.height, 64);
    for (const char* name : {"f.mkv", "f.mov"}) {
        SCOPED_TRACE(name);
        const run_result remux = run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " +
                                           quote(t.path("f.avi")) + " -c copy " + quote(t.path(name)));
        ASSERT_EQ(remux.status, 0) << remux.err;
        const run_result info = mjframe("info " + quote(t.path(name)));
        EXPECT_TRUE(contains(info.out, "2 frames: 48x64 (two fields of 48x32)")) << info.out;
        ASSERT_EQ(mjframe("decode -q " + quote(t.path(name)) + " -o " + quote(t.path("x.y4m"))).status, 0);
        EXPECT_EQ(parse_y4m(read_file(t.path("x.y4m"))).frames, avi.frames);
    }
}

// ------------------------------------------------------------ image files

TEST(ImageFiles, AreOnePictureWhateverFollowsIt) {
    REQUIRE_TOOL();
    temp_dir t;
    testsupport::encode_options o;
    o.width = 64, o.height = 48;
    const bytes picture = testsupport::encode_jpeg(o);
    o.width = 16, o.height = 16, o.seed = 2;
    const bytes preview = testsupport::encode_jpeg(o);
    bytes camera = picture;  // a preview and an MPF image of the picture's size
    append(camera, preview);
    append(camera, picture);
    bytes junk_first = {0x00, 0x11};
    append(junk_first, camera);
    avi_layout layout;
    const bytes avi = simple_avi({picture, picture}, layout);

    struct image_case {
        const char* name;
        const bytes& data;
        int frames;          // that decode writes
        const char* info;    // in info's output
    };
    const image_case cases[] = {
        {"photo.JPG", camera, 1, "2 more images after the picture, not decoded"},
        {"photo.mpo", camera, 1, "2 more images after the picture, not decoded"},
        {"photo.jfif", picture, 1, "buffer"},
        // Not an image file by name, or not one that begins with a JPEG:
        // frame after frame, as before (the preview's size fails the run).
        {"photo.mjpeg", camera, 1, "JPEG stream, 3 frames"},
        {"junk.jpg", junk_first, 1, "JPEG stream, 3 frames"},
        // A container keeps its reader whatever its name.
        {"clip.jpeg", avi, 2, "AVI, MJPG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = t.path(c.name);
        write_file(path, c.data);
        const run_result info = mjframe("info " + quote(path));
        EXPECT_EQ(info.status, 0) << info.out << info.err;
        EXPECT_TRUE(contains(info.out, c.info)) << info.out;
        const run_result dec = mjframe("decode -q " + quote(path) + " -o " + quote(t.path("out.y4m")));
        const bool stream = std::string(c.info).starts_with("JPEG stream");
        EXPECT_EQ(dec.status, stream ? 1 : 0) << dec.err;
        EXPECT_EQ(parse_y4m(read_file(t.path("out.y4m"))).frames.size(), static_cast<size_t>(c.frames));
    }
    // Standard input is a stream whatever it holds.
    write_file(t.path("camera.jpg"), camera);
    const run_result piped = run_shell("cat " + quote(t.path("camera.jpg")) + " | " + quote(tool_path) + " info -");
    EXPECT_TRUE(contains(piped.out, "JPEG stream, 3 frames")) << piped.out;
}

}  // namespace
