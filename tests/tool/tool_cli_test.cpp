// SPDX-License-Identifier: BSD-2-Clause
// The mjframe program end to end: inputs made by FFmpeg's and libjpeg's
// encoders, damaged inputs with and without --keep-going, thread counts,
// standard input and output, frame selection and the info report. FFmpeg
// serves as the reference decoder where it is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"
#include "support/tool_fixtures.h"

namespace {

using namespace toolfixtures;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so in a helper
// function it would leave only the helper and the test would run on. The do/while lets it be used
// like a statement.
#define REQUIRE_FFMPEG()                                                          \
    do {                                                                          \
        if (!have_program("ffmpeg") || !have_program("ffprobe"))                  \
            GTEST_SKIP() << "ffmpeg is not installed (Debian: apt-get install ffmpeg)"; \
    } while (0)

// args goes to the shell as it stands. Callers must quote paths themselves, and in return can
// append redirections such as "- < file".
run_result mjframe(const std::string& args) { return run_shell(quote(tool_path) + " " + args); }

// An empty part is found in any text, so such an expectation checks nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// 72x40 is a whole number of MCUs in neither direction for 4:2:0 (4.5 by 2.5, coded as 5 x 3 =
// 15), so these frames exercise cropping. Equal arguments give equal bytes, which lets tests
// rebuild a frame instead of keeping it.
bytes libjpeg_frame(int seed, bool is420 = true, bool optimize = false, int restart_mcus = 0) {
    testsupport::encode_options o;
    o.width = 72;
    o.height = 40;
    o.is420 = is420;
    o.optimize = optimize;
    o.restart_mcus = restart_mcus;
    o.seed = static_cast<uint32_t>(seed);
    return testsupport::encode_jpeg(o);
}

// A mix of what libjpeg makes: both samplings, both table kinds, restarts.
std::vector<bytes> libjpeg_frames(int count) {
    std::vector<bytes> frames;
    // Even frames are 4:2:0 and odd ones 4:2:2; frames 1, 4, 7 and so on have optimised tables;
    // frames 3, 7, 11 and so on have restart interval 2, which therefore occurs only with 4:2:2.
    // The seeds differ, so a frame in the wrong place shows in comparisons.
    for (int i = 0; i < count; ++i) frames.push_back(libjpeg_frame(i + 1, i % 2 == 0, i % 3 == 1, i % 4 == 3 ? 2 : 0));
    return frames;
}

bytes concatenated(const std::vector<bytes>& frames, bool junk) {
    bytes s;
    for (size_t i = 0; i < frames.size(); ++i) {
        // The junk goes in front of frames 1, 3, 5 and so on. It holds a bare FF D8 followed by
        // 34, which is no marker, so a reader that takes any FF D8 for a frame start would report
        // too many frames.
        if (junk && i % 2 == 1) append(s, {0x00, 0xFF, 0x12, 0xFF, 0xD8, 0x34});
        append(s, frames[i]);
    }
    return s;
}

// A frame whose SOF0 asks for 4:4:0 (luma 1x2, chroma 1x1): refused with
// DEC_ERR_SAMPLING.
bytes refused_frame(int seed) {
    bytes f = libjpeg_frame(seed);
    // From the FF of SOF0, the length takes bytes 2 and 3, precision 4, height 5 and 6, width 7
    // and 8, the component count 9, and the first component's id 10, so its sampling byte is at
    // 11. The scan starts after SOI and stops at the first match, so it does not run on into the
    // coded data. The frame keeps its length, and with it the offsets of the frames behind it.
    for (size_t i = 2; i + 12 < f.size(); ++i) {
        if (f[i] == 0xFF && f[i + 1] == 0xC0) {
            f[i + 11] = 0x12;
            break;
        }
    }
    return f;
}

// Both planes are packed without padding, unlike in testsupport::plane_psnr. The length comes from
// ref alone, so the caller must have checked that ours is as long.
double plane_psnr(const uint8_t* ours, const std::vector<double>& ref) {
    double sum = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = ours[i] - ref[i];
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(ref.size()) / sum);
}

// Each decoded frame against libjpeg's decoding of the same frame.
void expect_close_to_libjpeg(const y4m_file& y, const std::vector<bytes>& frames) {
    // An ASSERT here leaves only this helper; the calling test records the failure and carries on
    // with its next statement.
    ASSERT_EQ(y.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const testsupport::raw_planes raw = testsupport::decode_raw(frames[i]);
        ASSERT_TRUE(raw.ok);
        const testsupport::i420_view ref = testsupport::reference_i420(raw);
        // The sizes must agree before the pointer arithmetic below, which finds U and V by the
        // reference's plane sizes. A 72x40 frame has 2880 + 720 + 720 = 4320 bytes.
        ASSERT_EQ(y.frames[i].size(), ref.y.size() + ref.u.size() + ref.v.size());
        const uint8_t* p = y.frames[i].data();
        // 38 dB allows a mean squared error of about 10.3, or roughly 3.2 levels per sample. The
        // bound leaves room for the decoder's rounding to whole levels, which the fractional
        // reference does not do.
        EXPECT_GE(plane_psnr(p, ref.y), 38.0) << "frame " << i;
        EXPECT_GE(plane_psnr(p + ref.y.size(), ref.u), 38.0) << "frame " << i;
        EXPECT_GE(plane_psnr(p + ref.y.size() + ref.u.size(), ref.v), 38.0) << "frame " << i;
    }
}

// The stream is decoded to YUV4MPEG2 and compared with libjpeg. Frame 1, a 4:2:2 frame with its
// own tables, is then decoded alone, and its raw output must equal the same frame of the stream
// byte for byte.
TEST(ToolCli, DecodesLibjpegStreamsAndSingleFrames) {
    REQUIRE_TOOL();
    temp_dir t;
    const std::vector<bytes> frames = libjpeg_frames(6);
    write_file(t.path("s.mjpg"), concatenated(frames, true));
    const run_result r = mjframe("decode " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("s.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "6 frames 72x40")) << r.err;
    const y4m_file y = parse_y4m(read_file(t.path("s.y4m")));
    ASSERT_TRUE(y.ok);
    EXPECT_EQ(y.width, 72);
    EXPECT_EQ(y.height, 40);
    EXPECT_TRUE(contains(y.header, " F25:1 ")) << y.header;  // streams carry no rate
    expect_close_to_libjpeg(y, frames);

    // One frame: raw I420 of the visible size, and a PNG.
    write_file(t.path("one.jpg"), frames[1]);
    ASSERT_EQ(mjframe("decode -q " + quote(t.path("one.jpg")) + " -o " + quote(t.path("one.yuv"))).status, 0);
    EXPECT_EQ(read_file(t.path("one.yuv")), y.frames[1]);
    ASSERT_EQ(mjframe("decode -q " + quote(t.path("one.jpg")) + " -o " + quote(t.path("one.png"))).status, 0);
    const bytes png = read_file(t.path("one.png"));
    // The 8-byte signature, the chunk's 4-byte length and its 4-byte type come first, so width and
    // height are the big-endian words at 16 and 20. Without this size check the iterators below
    // could pass the end.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(bytes(png.begin() + 16, png.begin() + 24),
              bytes({0, 0, 0, 72, 0, 0, 0, 40}));  // IHDR width and height
}

// 4:4:4 and grey streams at an odd size (an odd count of 8-column MCUs):
// named by info, decoded close to libjpeg, grey with neutral chroma.
TEST(ToolCli, DecodesFourFourFourAndGreyStreams) {
    REQUIRE_TOOL();
    temp_dir t;
    // h and v go into same_h and same_v. The zeros of the grey row leave the sampling to is420,
    // which gives the single component factors 2x2, so a grey frame with factors other than 1x1 is
    // covered.
    const struct {
        const char* name;
        int h, v, components;
    } layouts[] = {{"4:4:4", 1, 1, 3}, {"4:4:4", 2, 1, 3}, {"grey", 0, 0, 1}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(std::string(l.name) + " " + std::to_string(l.h) + "x" + std::to_string(l.v));
        std::vector<bytes> frames;
        for (int i = 0; i < 4; ++i) {
            testsupport::encode_options o;
            o.width = 73;
            o.height = 41;
            o.same_h = l.h;
            o.same_v = l.v;
            o.components = l.components;
            // Frames 1 and 3 have optimised tables and frame 2 has restart interval 3, so every
            // layout meets both kinds of table and a restart.
            o.optimize = i % 2 == 1;
            o.restart_mcus = i == 2 ? 3 : 0;
            o.seed = static_cast<uint32_t>(i + 1);
            frames.push_back(testsupport::encode_jpeg(o));
        }
        write_file(t.path("s.mjpg"), concatenated(frames, false));
        const run_result info = mjframe("info " + quote(t.path("s.mjpg")));
        EXPECT_EQ(info.status, 0) << info.err;
        // The comma after the layout name makes the match exact: a longer description, such as one
        // with factors in brackets, would not pass.
        EXPECT_TRUE(contains(info.out, "73x41 " + std::string(l.name) + ", ")) << info.out;
        const run_result r =
            mjframe("decode -q " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("s.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        const y4m_file y = parse_y4m(read_file(t.path("s.y4m")));
        ASSERT_TRUE(y.ok);
        EXPECT_EQ(y.width, 73);
        EXPECT_EQ(y.height, 41);
        expect_close_to_libjpeg(y, frames);
        if (l.components == 1) {
            // 73 x 41 = 2993 luma bytes come first; the remaining 2 x 37 x 21 = 1554 must each be
            // exactly 128, which is stricter than the 38 dB bound above.
            for (const bytes& f : y.frames) {
                EXPECT_EQ(bytes(f.begin() + 73 * 41, f.end()), bytes(f.size() - 73 * 41, 128));
            }
        }
    }
}

// The extension of file makes FFmpeg choose the container unless args names a format. The last two
// fields have defaults, so the 4:2:0 rows leave them out.
struct ffmpeg_case {
    const char* name;
    const char* file;
    const char* inputs;  // more inputs after the test picture
    const char* args;    // encoder arguments
    int frames;
    const char* pix_fmt = "yuvj420p";
    const char* layout = "4:2:0";  // as info names it
};

// Each case goes through the same steps: encode with FFmpeg, check what info says, decode with the
// tool, compare with FFmpeg's decoding of the same file, then let ffprobe read the result. A
// failed encode ends the test, since nothing after it would mean anything.
TEST(ToolCli, FfmpegEncodedInputsMatchFfmpegDecoding) {
    REQUIRE_TOOL();
    REQUIRE_FFMPEG();
    temp_dir t;
    // 176x100: the height is not a whole number of MCUs, so cropping shows.
    const ffmpeg_case cases[] = {
        {"AVI, optimised tables", "a.avi", "", "-c:v mjpeg -q:v 3", 12},
        {"AVI, standard tables, audio", "b.avi", "-f lavfi -i sine=sample_rate=8000",
         "-c:v mjpeg -q:v 5 -huffman default -c:a pcm_s16le -shortest", 12},
        {"concatenated stream", "c.mjpeg", "", "-c:v mjpeg -q:v 4 -f mjpeg", 12},
        {"single frame", "d.jpg", "", "-c:v mjpeg -q:v 2 -frames:v 1 -update 1", 1},
        // FFmpeg's 4:2:2: luma 2x2, chroma 1x2.
        {"AVI, 4:2:2, optimised tables", "e.avi", "", "-c:v mjpeg -q:v 3", 12, "yuvj422p",
         "4:2:2 (luma 2x2, chroma 1x2, FFmpeg's layout)"},
        {"AVI, 4:2:2, standard tables", "f.avi", "", "-c:v mjpeg -q:v 5 -huffman default", 12,
         "yuvj422p", "4:2:2 (luma 2x2, chroma 1x2, FFmpeg's layout)"},
        // FFmpeg's 4:4:4 (what it writes from RGB): 1x2 for every component.
        {"AVI, 4:4:4, optimised tables", "g.avi", "", "-c:v mjpeg -q:v 3", 12, "yuvj444p",
         "4:4:4"},
        {"AVI, 4:4:4, standard tables", "h.avi", "", "-c:v mjpeg -q:v 5 -huffman default", 12,
         "yuvj444p", "4:4:4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = t.path(c.file);
        // c.args stands after -frames:v 12, so the -frames:v 1 of the single-frame case takes the
        // place of the 12; that is why its expected count is 1.
        const run_result enc = run_shell(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x100:rate=10 " +
            std::string(c.inputs) + " -frames:v 12 -pix_fmt " + c.pix_fmt + " " + c.args + " " +
            quote(in));
        ASSERT_EQ(enc.status, 0) << enc.err;
        const run_result info = mjframe("info " + quote(in));
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_TRUE(contains(info.out, "176x100 " + std::string(c.layout) + ", ")) << info.out;
        const std::string ours = t.path(std::string(c.file) + ".y4m");
        const run_result dec = mjframe("decode " + quote(in) + " -o " + quote(ours));
        ASSERT_EQ(dec.status, 0) << dec.err;
        const y4m_file y = parse_y4m(read_file(ours));
        ASSERT_TRUE(y.ok);
        ASSERT_EQ(static_cast<int>(y.frames.size()), c.frames);
        EXPECT_EQ(y.width, 176);
        EXPECT_EQ(y.height, 100);
        // Only the AVI cases check for the source's 10 frames per second; the bare streams have no
        // container to carry a rate.
        if (std::string(c.file).ends_with(".avi")) {
            EXPECT_TRUE(contains(y.header, " F10:1 ")) << y.header;
        }

        // FFmpeg's own decoding, converted to limited range.
        const std::string ref = t.path(std::string(c.file) + ".ref.yuv");
        // Our output is limited range while these JPEG sources are full range, so FFmpeg has to
        // convert too; otherwise the comparison would measure the range difference. The rawvideo
        // format adds no headers, which the size check below relies on.
        const run_result fd = run_shell("ffmpeg -hide_banner -loglevel error -y -i " + quote(in) +
                                        " -vf scale=out_range=tv,format=yuv420p -f rawvideo " +
                                        quote(ref));
        ASSERT_EQ(fd.status, 0) << fd.err;
        const bytes reference = read_file(ref);
        // 17600 luma and twice 4400 chroma bytes make 26400 per frame. The luma plane starts at 0,
        // U at 17600 and V at 22000.
        const size_t luma = 176 * 100, chroma = 88 * 50, frame_bytes = luma + 2 * chroma;
        ASSERT_EQ(reference.size(), frame_bytes * y.frames.size());
        for (size_t i = 0; i < y.frames.size(); ++i) {
            const uint8_t* r = reference.data() + i * frame_bytes;
            const uint8_t* o = y.frames[i].data();
            // 42 dB is a mean squared error of about 4.1 and 40 dB one of 6.5. Chroma gets the
            // lower bound; for the 4:2:2 and 4:4:4 cases both decoders also have to reduce it to
            // 4:2:0.
            EXPECT_GE(psnr(o, r, luma), 42.0) << "frame " << i;
            EXPECT_GE(psnr(o + luma, r + luma, chroma), 40.0) << "frame " << i;
            EXPECT_GE(psnr(o + luma + chroma, r + luma + chroma, chroma), 40.0) << "frame " << i;
        }

        // FFmpeg reads our YUV4MPEG2 back with the right count and size.
        const run_result probe = run_shell(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=width,height,nb_read_frames -of csv=p=0 " + quote(ours));
        ASSERT_EQ(probe.status, 0) << probe.err;
        // With -count_frames, ffprobe reads the whole file and counts, so a wrong frame size or a
        // missing frame separator shows up here as a wrong number.
        EXPECT_EQ(probe.out, "176,100," + std::to_string(c.frames) + "\n");
    }
}

TEST(ToolCli, TruncatedAvi) {
    REQUIRE_TOOL();
    temp_dir t;
    std::vector<bytes> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(libjpeg_frame(i + 1));
    // The 0 for total_frames makes the headers announce all 8 frames. They still do after the cut,
    // so the tool cannot go by the header count.
    const bytes avi = simple_avi(frames, {72, 40, 25, 1, 0, false});
    // Cut in the middle of frame 5's chunk (offsets from the whole file).
    size_t offset5 = 0;
    {
        size_t at = 0;
        // Each search starts where the previous frame was found, and the seeds make the frames
        // differ, so the position only moves forward. After k = 5, at is the file offset of frame
        // 5's first JPEG byte, not of its chunk header.
        for (int k = 0; k <= 5; ++k) {
            at = static_cast<size_t>(std::search(avi.begin() + static_cast<ptrdiff_t>(at), avi.end(),
                                                 frames[static_cast<size_t>(k)].begin(),
                                                 frames[static_cast<size_t>(k)].end()) -
                                     avi.begin());
        }
        offset5 = at;
    }
    write_file(t.path("cut.avi"),
               bytes(avi.begin(), avi.begin() + static_cast<ptrdiff_t>(offset5 + frames[5].size() / 2)));

    // Without --keep-going the run ends at the damaged frame with status 1, but frames 0 to 4 are
    // already written and must still form a readable file.
    const run_result stop = mjframe("decode " + quote(t.path("cut.avi")) + " -o " + quote(t.path("a.y4m")));
    EXPECT_EQ(stop.status, 1);
    EXPECT_TRUE(contains(stop.err, "frame 5 (byte offset " + std::to_string(offset5) + ")")) << stop.err;
    EXPECT_TRUE(contains(stop.err, "DEC_ERR_")) << stop.err;
    EXPECT_TRUE(contains(stop.err, "the input ends inside this frame")) << stop.err;
    const y4m_file a = parse_y4m(read_file(t.path("a.y4m")));
    EXPECT_EQ(a.frames.size(), 5u);

    const run_result keep = mjframe("decode --keep-going " + quote(t.path("cut.avi")) + " -o " +
                                    quote(t.path("b.y4m")));
    EXPECT_EQ(keep.status, 3) << keep.err;  // completed, with a frame replaced
    EXPECT_TRUE(contains(keep.err, "1 frame failed")) << keep.err;
    const y4m_file b = parse_y4m(read_file(t.path("b.y4m")));
    // Six frames, not eight: the damaged one is replaced by a repeat of frame 4, and frames 6 and
    // 7, which lay wholly beyond the cut, are not made up.
    ASSERT_EQ(b.frames.size(), 6u);
    EXPECT_EQ(b.frames[5], b.frames[4]);
}

TEST(ToolCli, CorruptFrameInTheMiddle) {
    REQUIRE_TOOL();
    temp_dir t;
    std::vector<bytes> frames = libjpeg_frames(7);
    // Copied before frame 3 is replaced, so the other six frames are the same in both streams and
    // can be compared byte for byte.
    const std::vector<bytes> clean = frames;
    frames[3] = refused_frame(99);
    const bytes stream = concatenated(frames, false);
    write_file(t.path("s.mjpg"), stream);
    write_file(t.path("clean.mjpg"), concatenated(clean, false));
    // The frames are joined without junk, so frame 3 starts at the sum of the three sizes before
    // it.
    const size_t offset3 = frames[0].size() + frames[1].size() + frames[2].size();

    const run_result stop = mjframe("decode " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("a.y4m")));
    EXPECT_NE(stop.status, 0);
    EXPECT_TRUE(contains(stop.err, "frame 3 (byte offset " + std::to_string(offset3) +
                                       ") failed: DEC_ERR_SAMPLING"))
        << stop.err;
    EXPECT_EQ(parse_y4m(read_file(t.path("a.y4m"))).frames.size(), 3u);

    ASSERT_EQ(mjframe("decode -q " + quote(t.path("clean.mjpg")) + " -o " + quote(t.path("clean.y4m"))).status, 0);
    const y4m_file good = parse_y4m(read_file(t.path("clean.y4m")));
    // The replacement needs the previous picture, which with several threads may be finished by
    // another one. Both thread counts must pick the same picture, and the two files are compared
    // as a whole after the loop.
    for (const char* threads : {"1", "8"}) {
        const std::string out = t.path(std::string("keep") + threads + ".y4m");
        const run_result keep = mjframe("decode --keep-going -j " + std::string(threads) + " " +
                                        quote(t.path("s.mjpg")) + " -o " + quote(out));
        EXPECT_EQ(keep.status, 3) << keep.err;
        EXPECT_TRUE(contains(keep.err, "1 frame failed")) << keep.err;
        EXPECT_TRUE(contains(keep.err, "frame 3 (byte offset " + std::to_string(offset3) + ")"));
        const y4m_file k = parse_y4m(read_file(out));
        ASSERT_EQ(k.frames.size(), 7u);
        // Frame 3 of the kept output is expected to equal good frame 2, the last one decoded
        // before it. Frames 4 to 6 must be unaffected by the failure.
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(k.frames[i], good.frames[i == 3 ? 2 : i]) << i;
    }
    EXPECT_EQ(read_file(t.path("keep1.y4m")), read_file(t.path("keep8.y4m")));

    // Refused before any good frame: grey in its place.
    std::vector<bytes> first_bad = clean;
    // With no earlier picture to repeat, frame 0 has to come out as 128 in every plane, luma
    // included. The run still ends with status 3, the status for a completed run with replaced
    // frames.
    first_bad[0] = refused_frame(98);
    write_file(t.path("first.mjpg"), concatenated(first_bad, false));
    const run_result quiet = mjframe("decode -q --keep-going " + quote(t.path("first.mjpg")) +
                                     " -o " + quote(t.path("first.y4m")));
    ASSERT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, "");  // -q takes the --keep-going summary too
    const y4m_file g = parse_y4m(read_file(t.path("first.y4m")));
    ASSERT_EQ(g.frames.size(), 7u);
    EXPECT_EQ(g.frames[0], bytes(g.frames[0].size(), 128));
    const run_result said = mjframe("decode --keep-going " + quote(t.path("first.mjpg")) + " -o " +
                                    quote(t.path("first2.y4m")));
    EXPECT_TRUE(contains(said.err, "1 frame failed and was replaced by grey;")) << said.err;
    // Only a clean run exits with 0, --keep-going or not.
    EXPECT_EQ(mjframe("decode -q --keep-going " + quote(t.path("clean.mjpg")) + " -o " +
                      quote(t.path("clean2.y4m"))).status, 0);
}

// A stop names --keep-going only where it would decode a later frame or
// repeat an earlier picture; on a lone bad frame it would end in "no frame
// decoded".
TEST(ToolCli, KeepGoingIsSuggestedOnlyWhereItHelps) {
    REQUIRE_TOOL();
    temp_dir t;
    const bytes bad = refused_frame(5), good = libjpeg_frame(6);
    struct suggestion_case {
        const char* name;
        std::vector<bytes> frames;
        const char* how;  // how the tool reads s.mjpg, {} the file's path
        bool suggested;
    };
    // "- < {}" gives the tool a standard input that is a file and can be seeked, while cat gives
    // it a real pipe. With --frames 1 the selection holds only the bad frame, so going on would
    // bring nothing.
    const suggestion_case cases[] = {
        {"one bad frame", {bad}, "{}", false},
        {"one bad frame on a pipe", {bad}, "- < {}", false},
        {"one bad frame from cat", {bad}, "cat {} | TOOL -", false},
        {"bad, then good", {bad, good}, "{}", true},
        {"bad, then good, from cat", {bad, good}, "cat {} | TOOL -", true},
        {"good, then bad", {good, bad}, "{}", true},
        {"bad, then good, --frames 1", {bad, good}, "--frames 1 {}", false},
        {"good, bad, good, --start 1", {good, bad, good}, "--start 1 {}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t.path("s.mjpg"), concatenated(c.frames, false));
        std::string how = c.how;
        // The path goes in before TOOL is looked up, because the replacement shifts everything
        // behind it. "cat {} | TOOL -" is then split around the word's 4 letters to put the real
        // program and the decode command in its place.
        how.replace(how.find("{}"), 2, quote(t.path("s.mjpg")));
        const size_t pipe = how.find("TOOL");
        const std::string out = " -o " + quote(t.path("o.y4m"));
        const run_result r =
            pipe == std::string::npos
                ? mjframe("decode " + how + out)
                : run_shell(how.substr(0, pipe) + quote(tool_path) + " decode" + how.substr(pipe + 4) + out);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "failed: DEC_ERR_SAMPLING")) << r.err;
        // Comparing the two booleans checks both directions: a missing suggestion fails as much as
        // a needless one.
        EXPECT_EQ(contains(r.err, "--keep-going"), c.suggested) << r.err;
    }
}

// Frames may finish in any order with eight threads, but they must be written in input order, so
// the two files have to be identical. The checks after that pin the clip's 100 frames and the
// exact header.
TEST(ToolCli, ThreadCountDoesNotChangeOutput) {
    REQUIRE_TOOL();
    temp_dir t;
    const run_result one = mjframe("decode -j 1 " + quote(sample_clip) + " -o " + quote(t.path("1.y4m")));
    ASSERT_EQ(one.status, 0) << one.err;
    const run_result eight = mjframe("decode -j 8 " + quote(sample_clip) + " -o " + quote(t.path("8.y4m")));
    ASSERT_EQ(eight.status, 0) << eight.err;
    const bytes a = read_file(t.path("1.y4m"));
    EXPECT_EQ(a, read_file(t.path("8.y4m")));
    const y4m_file y = parse_y4m(a);
    ASSERT_TRUE(y.ok);
    EXPECT_EQ(y.frames.size(), 100u);
    EXPECT_EQ(y.header, "YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
}

TEST(ToolCli, StandardInputAndOutput) {
    REQUIRE_TOOL();
    temp_dir t;
    const std::vector<bytes> frames = libjpeg_frames(4);
    write_file(t.path("s.mjpg"), concatenated(frames, true));
    // Decoding from file to file gives the reference; the piped run must write the same bytes,
    // junk between the frames included in its input.
    ASSERT_EQ(mjframe("decode -q " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("f.y4m"))).status, 0);
    const run_result piped = run_shell("cat " + quote(t.path("s.mjpg")) + " | " + quote(tool_path) +
                                       " decode - -o - > " + quote(t.path("p.y4m")));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_file(t.path("p.y4m")), read_file(t.path("f.y4m")));
    // An AVI through a pipe (no seeking) decodes alike.
    const run_result avi = run_shell("cat " + quote(sample_clip) + " | " + quote(tool_path) +
                                     " decode -q --frames 10 - -o - | wc -c");
    const size_t header = std::string("YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n").size();
    // Each frame is the 6 bytes of "FRAME\n" plus 640 x 360 x 3 / 2 = 345600, so ten frames add
    // 3456060 bytes to the header. The pipeline's status is that of wc, so a failed decode would
    // show only as a wrong count.
    EXPECT_EQ(avi.out, std::to_string(header + 10 * (6 + 640 * 360 * 3 / 2)) + "\n");
}

// --start by the container's index writes what reading past the frames
// writes: the same file read through a pipe, which cannot seek, is the
// reference; a damaged index is passed over, not trusted.
TEST(ToolCli, StartByTheIndexWritesWhatAPipeWrites) {
    REQUIRE_TOOL();
    REQUIRE_FFMPEG();
    temp_dir t;
    const std::string copy = "ffmpeg -hide_banner -loglevel error -y -i " + quote(sample_clip) + " -an -c copy ";
    // -c copy moves the JPEG frames over unchanged, and +faststart puts the moov box before the
    // media data, without which the MP4 could not be read through a pipe as the reference run
    // needs.
    ASSERT_EQ(run_shell(copy + "-movflags +faststart " + quote(t.path("c.mp4"))).status, 0);
    ASSERT_EQ(run_shell(copy + quote(t.path("c.mkv"))).status, 0);
    // idx1 offsets two bytes off: no entry matches its chunk.
    bytes shifted = read_file(sample_clip);
    const std::string tag = "idx1";
    // The last match is taken because the same four bytes could turn up in the picture data, while
    // the index stands behind it. From there, 8 bytes skip the chunk's id and size and 8 more an
    // entry's id and flags, which lands on the low byte of its offset; entries are 16 bytes apart.
    const auto idx1 = std::find_end(shifted.begin(), shifted.end(), tag.begin(), tag.end());
    ASSERT_NE(idx1, shifted.end());
    // Entries: id, flags, offset, size.
    for (auto at = idx1 + 8 + 8; at + 4 <= shifted.end(); at += 16) *at = static_cast<uint8_t>(*at + 2);
    write_file(t.path("shifted.avi"), shifted);

    for (const std::string& in : {sample_clip, t.path("c.mp4"), t.path("c.mkv"), t.path("shifted.avi")}) {
        SCOPED_TRACE(in);
        // The clip has 100 frames, so these are a range in the middle (37 to 41), the last frame
        // alone, and a start past the end.
        for (const char* args : {"--start 37 --frames 5", "--start 99", "--start 150"}) {
            SCOPED_TRACE(args);
            const run_result file = mjframe(std::string("decode -q ") + args + " " + quote(in) + " -o " +
                                            quote(t.path("f.y4m")));
            const run_result pipe = run_shell("cat " + quote(in) + " | " + quote(tool_path) + " decode -q " +
                                              args + " - -o " + quote(t.path("p.y4m")));
            // Equal statuses alone would also hold if both runs failed. A failing run must then
            // name --start 150, so an error on one of the valid ranges is still caught.
            EXPECT_EQ(file.status, pipe.status) << file.err << pipe.err;
            if (file.status != 0) {
                // The count of frames passed over stays the input's.
                EXPECT_TRUE(contains(file.err, "--start 150: the input has 100 frames")) << file.err;
                EXPECT_TRUE(contains(pipe.err, "--start 150: the input has 100 frames")) << pipe.err;
                continue;
            }
            const bytes written = read_file(t.path("f.y4m"));
            EXPECT_EQ(written, read_file(t.path("p.y4m")));
            EXPECT_EQ(parse_y4m(written).frames.size(), std::string(args) == "--start 99" ? 1u : 5u);
        }
        // Frame numbers in the names are the input's.
        const run_result png = mjframe("decode -q --start 98 " + quote(in) + " -o " + quote(t.path("n_%03d.png")));
        ASSERT_EQ(png.status, 0) << png.err;
        EXPECT_TRUE(std::filesystem::exists(t.path("n_098.png")));
        EXPECT_TRUE(std::filesystem::exists(t.path("n_099.png")));
        EXPECT_FALSE(std::filesystem::exists(t.path("n_100.png")));
        // Removed so that the next input's checks cannot be met by files left over from this one.
        std::filesystem::remove(t.path("n_098.png"));
        std::filesystem::remove(t.path("n_099.png"));
    }
}

// A start on an empty AVI chunk writes the picture it repeats, as the
// whole run writes it there, by the file's seek and through a pipe; a
// start past the end says how many frames there are, as info counts them.
TEST(ToolCli, StartOnARepeatWritesThePictureItRepeats) {
    REQUIRE_TOOL();
    temp_dir t;
    const bytes a = libjpeg_frame(1), b = libjpeg_frame(2);
    // An empty entry becomes an AVI chunk with no data, which stands for a repeat of the picture
    // before it. The clips put repeats in the middle, two in a row, at the end and at the very
    // start.
    const std::vector<std::vector<bytes>> clips = {{a, {}, {}, b, {}}, {a, b, {}}, {{}, a}};
    for (size_t c = 0; c < clips.size(); ++c) {
        SCOPED_TRACE(c);
        const std::string in = t.path("r.avi");
        write_file(in, simple_avi(clips[c], {72, 40}));
        // The whole run is the reference: starting at frame s must give exactly its frames from s
        // on, whatever kind of chunk s is.
        ASSERT_EQ(mjframe("decode -q " + quote(in) + " -o " + quote(t.path("all.y4m"))).status, 0);
        const y4m_file all = parse_y4m(read_file(t.path("all.y4m")));
        const size_t n = clips[c].size();
        ASSERT_EQ(all.frames.size(), n);
        // start runs to n, one past the last frame. In the first clip, start 2 falls on the second
        // empty chunk, so the tool has to go back to frame 0 for the picture; three frames are
        // expected.
        for (size_t start = 1; start <= n; ++start) {
            SCOPED_TRACE(start);
            const std::string args = "decode -q --start " + std::to_string(start) + " ";
            const run_result file = mjframe(args + quote(in) + " -o " + quote(t.path("f.y4m")));
            const run_result pipe = run_shell("cat " + quote(in) + " | " + quote(tool_path) + " " + args +
                                              "- -o " + quote(t.path("p.y4m")));
            if (start == n) {
                const std::string says = "--start " + std::to_string(n) + ": the input has " + std::to_string(n);
                EXPECT_TRUE(contains(file.err, says)) << file.err;
                EXPECT_TRUE(contains(pipe.err, says)) << pipe.err;
                continue;
            }
            ASSERT_EQ(file.status, 0) << file.err;
            ASSERT_EQ(pipe.status, 0) << pipe.err;
            for (const char* out : {"f.y4m", "p.y4m"}) {
                const y4m_file got = parse_y4m(read_file(t.path(out)));
                ASSERT_EQ(got.frames.size(), n - start) << out;
                for (size_t k = 0; k < got.frames.size(); ++k) {
                    // Compared inside EXPECT_TRUE, so that a mismatch reports the file and frame
                    // number and not the contents of two whole pictures.
                    EXPECT_TRUE(got.frames[k] == all.frames[start + k]) << out << " frame " << start + k;
                }
            }
        }
    }
}

TEST(ToolCli, FrameSelectionCropAndPngPattern) {
    REQUIRE_TOOL();
    temp_dir t;
    ASSERT_EQ(mjframe("decode -q " + quote(sample_clip) + " -o " + quote(t.path("all.yuv"))).status, 0);
    ASSERT_EQ(mjframe("decode -q --start 20 --frames 3 " + quote(sample_clip) + " -o " +
                      quote(t.path("part.yuv"))).status, 0);
    const size_t frame_bytes = 640 * 360 * 3 / 2;
    const bytes all = read_file(t.path("all.yuv")), part = read_file(t.path("part.yuv"));
    ASSERT_EQ(all.size(), 100 * frame_bytes);
    ASSERT_EQ(part.size(), 3 * frame_bytes);
    // Frames 20 to 22 must be the same bytes as in the full decode, starting at 20 x 345600 =
    // 6912000.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 20 * frame_bytes));

    // 360 rows are 22.5 MCU rows: the aligned planes have 368.
    ASSERT_EQ(mjframe("decode -q --no-crop --frames 1 " + quote(sample_clip) + " -o " +
                      quote(t.path("nc.y4m"))).status, 0);
    const y4m_file nc = parse_y4m(read_file(t.path("nc.y4m")));
    // The width is already a multiple of 16, so only the height grows when cropping is off.
    EXPECT_EQ(nc.width, 640);
    EXPECT_EQ(nc.height, 368);

    const run_result png = mjframe("decode -q --start 5 --frames 2 " + quote(sample_clip) + " -o " +
                                   quote(t.path("f_%03d.png")));
    ASSERT_EQ(png.status, 0) << png.err;
    // The pattern is filled with the input's frame numbers, not counted from 0 per run: --start 5
    // with two frames gives 005 and 006 and nothing else.
    EXPECT_TRUE(std::filesystem::exists(t.path("f_005.png")));
    EXPECT_TRUE(std::filesystem::exists(t.path("f_006.png")));
    EXPECT_FALSE(std::filesystem::exists(t.path("f_007.png")));
}

// PNG files are compressed on the decoding threads: every thread count
// writes the same files, a replaced frame repeats the bytes of the picture
// it repeats, and the grey one before the first good frame is grey.
TEST(ToolCli, PngFilesAreTheSameOnEveryThreadCount) {
    REQUIRE_TOOL();
    temp_dir t;
    // Two frames are refused: number 0, which has no earlier picture to repeat, and number 13,
    // which has. With 24 frames, eight threads each have work to take.
    std::vector<bytes> frames = libjpeg_frames(24);
    frames[0] = refused_frame(97);
    frames[13] = refused_frame(96);
    write_file(t.path("s.mjpg"), concatenated(frames, false));
    for (const std::string threads : {"1", "8"}) {
        // The folder has to exist first, since the tool reports a missing output folder as an
        // error and does not create it.
        std::filesystem::create_directory(t.path("j" + threads));
        const run_result r = mjframe("decode -q --keep-going -j " + threads + " " +
                                     quote(t.path("s.mjpg")) + " -o " +
                                     quote(t.path("j" + threads + "/f_%d.png")));
        EXPECT_EQ(r.status, 3) << r.err;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string name = "/f_" + std::to_string(i) + ".png";
        const bytes one = read_file(t.path("j1" + name));
        // An empty file would make the comparison on the next line say nothing about the picture.
        ASSERT_FALSE(one.empty()) << i;
        EXPECT_EQ(one, read_file(t.path("j8" + name))) << i;
    }
    // Identical files, not just identical pixels: the repeated picture must go through the same
    // compression settings as the original.
    EXPECT_EQ(read_file(t.path("j8/f_13.png")), read_file(t.path("j8/f_12.png")));
    const std::optional<bytes> grey = read_png(t.path("j8/f_0.png"));
    ASSERT_TRUE(grey.has_value());
    // Neutral chroma adds no colour, so red, green and blue all get the same value and one byte
    // describes the whole picture.
    EXPECT_EQ(*grey, bytes(grey->size(), 130));  // Y 128: 112 x 255/219 = 130.4
}

// One PNG file takes one picture: an input with more frames is a usage
// error before anything is written, unless --frames 1 says which one.
TEST(ToolCli, OnePngFileTakesOneFrame) {
    REQUIRE_TOOL();
    temp_dir t;
    const std::vector<bytes> frames = libjpeg_frames(2);
    write_file(t.path("one.jpg"), frames[0]);
    write_file(t.path("two.mjpg"), concatenated(frames, false));
    const std::string clip = quote(sample_clip), two = quote(t.path("two.mjpg"));
    const std::string out = t.path("x.png");
    // Rows with status 2 leave more than one frame selected and rows with 0 exactly one. In the
    // 100-frame clip --start 98 still leaves frames 98 and 99, while --start 99 leaves one, so
    // counting from the start position is needed to tell them apart.
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {clip, 2, "give a pattern such as " + t.path("x_%04d.png") + " for each frame, or --frames 1"},
        {two, 2, "more than one frame"},
        {"- < " + two, 2, "more than one frame"},
        {"--start 98 " + clip, 2, "more than one frame from --start on"},
        {"--frames 2 " + clip, 2, "needs a pattern"},
        {"--frames 1 " + clip, 0, ""},
        {"--start 99 " + clip, 0, ""},
        {"--start 1 " + two, 0, ""},
        {quote(t.path("one.jpg")), 0, ""},
        {"- < " + quote(t.path("one.jpg")), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const run_result r = mjframe("decode -q " + c.args + " -o " + quote(out));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // The file must exist exactly when the run succeeded, so a usage error found after part of
        // the picture was written would fail here. It is removed afterwards to give the next case
        // a clean start; removing a file that is not there is no error.
        EXPECT_EQ(std::filesystem::exists(out), c.status == 0);
        std::filesystem::remove(out);
    }
}

// An output folder that is not there is named as the output folder, not
// reported as a bare "out: No such file or directory".
TEST(ToolCli, MissingOutputFolderIsNamed) {
    REQUIRE_TOOL();
    temp_dir t;
    // A plain file in the place of a folder. Two of the cases use it, once as the folder itself
    // and once as a part of the path further up.
    write_file(t.path("file"), text("kept"));
    const struct {
        std::string output, says;
    } cases[] = {
        {"missing/clip.y4m", "missing/clip.y4m: the output folder " + t.path("missing") + " does not exist"},
        {"missing/f_%04d.png", "missing/f_0000.png: the output folder " + t.path("missing") + " does not exist"},
        {"file/clip.yuv", "the output folder " + t.path("file") + " is a file, not a folder"},
        {"file/sub/clip.y4m", "the output folder " + t.path("file/sub") +
                                  " does not exist (a part of its path is a file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const run_result r = mjframe("decode -q " + quote(sample_clip) + " -o " + quote(t.path(c.output)));
        // Status 1, not 2: the command line is well formed and the failure comes from the file
        // system.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // One newline means one line in all, so neither a second message per frame nor a usage
        // text may follow.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A failed run must leave the file as it was and must not create the missing folder.
    EXPECT_EQ(read_file(t.path("file")), text("kept"));
    EXPECT_FALSE(std::filesystem::exists(t.path("missing")));
}

TEST(ToolCli, InfoReportsFramesPathsAndRefusals) {
    REQUIRE_TOOL();
    temp_dir t;
    const run_result clip = mjframe("info " + quote(sample_clip));
    EXPECT_EQ(clip.status, 0);
    EXPECT_TRUE(contains(clip.out, "AVI, MJPG, 640x360, 25 fps")) << clip.out;
    // The buffer holds aligned planes: 360 rows round up to 368, and 640 x 368 x 3 / 2 = 353280.
    EXPECT_TRUE(contains(clip.out, "100 frames: 640x360 4:2:0, restart interval none, fast path "
                                   "(standard tables), buffer 353280 bytes"))
        << clip.out;

    // The two good frames share size, sampling and table kind, so info has to put them in one line
    // although the refused frame stands between them. That frame is listed by its index, 1.
    std::vector<bytes> frames = {libjpeg_frame(1, true, true), refused_frame(2), libjpeg_frame(3, true, true)};
    write_file(t.path("s.mjpg"), concatenated(frames, false));
    const run_result s = mjframe("info " + quote(t.path("s.mjpg")));
    // One refused frame is enough for status 1, even though the report itself is complete.
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(contains(s.out, "JPEG stream, 3 frames")) << s.out;
    EXPECT_TRUE(contains(s.out, "2 frames: 72x40 4:2:0, restart interval none, generic path (own tables)"))
        << s.out;
    EXPECT_TRUE(contains(s.out, "1 frame (1): refused, DEC_ERR_SAMPLING")) << s.out;
    const run_result per = mjframe("info --per-frame " + quote(t.path("s.mjpg")));
    // With no junk between the frames, frame 1 starts right after frame 0, so its offset is that
    // frame's size.
    EXPECT_TRUE(contains(per.out, "frame 1 at offset " + std::to_string(frames[0].size()) + " (" +
                                      std::to_string(frames[1].size()) + " bytes): refused, DEC_ERR_SAMPLING"))
        << per.out;

    write_file(t.path("one.jpg"), libjpeg_frame(4, false, false, 2));
    const run_result one = mjframe("info " + quote(t.path("one.jpg")));
    EXPECT_EQ(one.status, 0);
    // The whole line is compared. A 4:2:2 frame needs only 8-row alignment, so 72x40 becomes 80x40
    // and the buffer 80 x 40 x 3 / 2 = 4800 bytes.
    EXPECT_EQ(one.out, t.path("one.jpg") + ": 72x40 4:2:2, restart interval 2, fast path (standard "
                                           "tables), buffer 4800 bytes\n");
}

TEST(ToolCli, HelpVersionAndUsageErrors) {
    REQUIRE_TOOL();
    const run_result help = mjframe("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "decode") && contains(help.out, "info")) << help.out;
    const run_result dhelp = mjframe("decode --help");
    EXPECT_TRUE(contains(dhelp.out, "--keep-going") && contains(dhelp.out, "--no-crop")) << dhelp.out;
    const run_result version = mjframe("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("mjframe ")) << version.out;

    temp_dir t;
    // An output name whose ending the tool does not write must fail, rather than fall back to some
    // other format.
    EXPECT_NE(mjframe("decode " + quote(sample_clip) + " -o x.mp4").status, 0);
    const run_result missing = mjframe("decode " + quote(t.path("none.avi")) + " -o " + quote(t.path("x.y4m")));
    // A missing input is a failure at run time, hence status 1, and the message has to name the
    // file.
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "none.avi")) << missing.err;
    const run_result png = mjframe("decode --frames 2 " + quote(sample_clip) + " -o " + quote(t.path("x.png")));
    EXPECT_NE(png.status, 0);
    EXPECT_TRUE(contains(png.err, "pattern")) << png.err;
}

// Usage errors: status 2, the reason and one line of usage, whatever the
// parser's own code would be.
TEST(ToolCli, UsageErrorsExitWithTwoAndOneLineOfUsage) {
    REQUIRE_TOOL();
    temp_dir t;
    const std::string clip = quote(sample_clip);
    struct usage_case {
        std::string args, says;
    };
    // The rows cover values out of range, an unknown option, missing arguments, and an input given
    // without a subcommand. For the last kind the tool is expected to suggest the decode command
    // instead of printing its usage line.
    const usage_case cases[] = {
        {"decode " + clip + " --frames 0 -o x.y4m", "--frames: must be at least 1"},
        {"decode " + clip + " --frames -3 -o x.y4m", "--frames"},
        {"decode " + clip + " -j 0 -o -", "--threads"},
        {"decode " + clip + " -o x.y4m --no-such-option", "--no-such-option"},
        {"decode -o x.y4m", "INPUT is required"},
        {"", "subcommand is required"},
        {"info", "INPUT is required"},
        {clip, "did you mean `mjframe decode " + sample_clip + " -o OUT`?"},
        {"-j 2 " + clip, "did you mean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const run_result r = mjframe(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // Two newlines leave room for the reason and one further line, so a full help text in
        // reply to a mistake would fail.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_TRUE(r.err.find("usage: mjframe") != std::string::npos || contains(r.err, "did you mean"))
            << r.err;
        // No range from the parser with a 300-digit bound.
        EXPECT_FALSE(contains(r.err, "00000000")) << r.err;
    }
}

TEST(ToolCli, GlobalOptionsOnEitherSideAndOutputToAPipe) {
    REQUIRE_TOOL();
    temp_dir t;
    const std::string clip = quote(sample_clip);
    // The three runs give the global options before the subcommand, after its arguments, and in
    // their long form. They also use 2, 3 and 4 threads, and still have to write identical files.
    const run_result before = mjframe("-j 2 -q decode " + clip + " --frames 3 -o " + quote(t.path("a.y4m")));
    const run_result after = mjframe("decode " + clip + " --frames 3 -o " + quote(t.path("b.y4m")) + " -q -j 3");
    const run_result longs = mjframe("decode --quiet " + clip + " --threads 4 --frames 3 -o " + quote(t.path("c.y4m")));
    for (const run_result* r : {&before, &after, &longs}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err, "");  // -q: nothing but errors
    }
    const bytes a = read_file(t.path("a.y4m"));
    EXPECT_EQ(parse_y4m(a).frames.size(), 3u);
    EXPECT_EQ(a, read_file(t.path("b.y4m")));
    EXPECT_EQ(a, read_file(t.path("c.y4m")));
    EXPECT_EQ(mjframe("info -q " + clip).status, 0);

    // No -o while standard output is not a terminal: YUV4MPEG2 there.
    const run_result piped = run_shell(quote(tool_path) + " decode " + clip + " --frames 3 -q > " +
                                       quote(t.path("d.y4m")));
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Standard output is redirected to a file here, so it is no terminal, and the stream must be
    // the same as the one written with -o.
    EXPECT_EQ(read_file(t.path("d.y4m")), a);

    // --start past the last frame says how many there are.
    const run_result past = mjframe("decode " + clip + " --start 100 -o " + quote(t.path("e.y4m")));
    // The clip's frames are 0 to 99, so 100 is the first start that is out of range.
    EXPECT_EQ(past.status, 1);
    EXPECT_TRUE(contains(past.err, "--start 100: the input has 100 frames")) << past.err;

    // A single frame's summary gives no rate.
    write_file(t.path("one.jpg"), libjpeg_frame(5));
    const run_result one = mjframe("decode " + quote(t.path("one.jpg")) + " -o " + quote(t.path("one.y4m")));
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(contains(one.err, "1 frame 72x40 in ")) << one.err;
    EXPECT_FALSE(contains(one.err, "fps")) << one.err;
}

// The position of the first segment with `code` (its FF byte) in a frame.
size_t segment_at(const bytes& f, uint8_t code) {
    // Looks at every byte pair and does not walk the segment lengths, so an earlier payload with
    // the same pair would be found instead. It starts behind SOI, which leaves 0 free to mean "not
    // found".
    for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == 0xFF && f[i + 1] == code) return i;
    }
    return 0;
}

// Keeps the two SOI bytes, puts the segment behind them and copies the rest unchanged. The frame
// must have at least those two bytes.
bytes with_segment_after_soi(const bytes& frame, const bytes& segment) {
    bytes f(frame.begin(), frame.begin() + 2);
    append(f, segment);
    f.insert(f.end(), frame.begin() + 2, frame.end());
    return f;
}

TEST(ToolCli, RefusedFramesSayWhyInWords) {
    REQUIRE_TOOL();
    temp_dir t;
    const bytes good = libjpeg_frame(7);
    // The patches below address bytes relative to this position: 1 is the marker code and 11 the
    // first component's sampling byte. The assertion keeps a failed search, 0, from patching the
    // start of the file.
    const size_t sof = segment_at(good, 0xC0);
    ASSERT_NE(sof, 0u);
    auto patched = [&](size_t at, uint8_t value) {
        bytes f = good;
        f[at] = value;
        return f;
    };
    // SOF0 of 72x40 with `count` components, all 1x1.
    auto components = [](int count) {
        // Precision 8, height 40, width 72, the count, then id, 0x11 and table 0 per component.
        // The frame has no tables and no scan, so the refusal must come from the component count
        // alone.
        bytes payload = {8, 0, 40, 0, 72, static_cast<uint8_t>(count)};
        for (int i = 0; i < count; ++i) append(payload, {static_cast<uint8_t>(i + 1), 0x11, 0});
        bytes f = {0xFF, 0xD8};
        append(f, testsupport::segment(0xC0, payload));
        append(f, {0xFF, 0xD9});
        return f;
    };
    bytes yuv411 = good;
    yuv411[sof + 11] = 0x41;  // luma 4x1, chroma 1x1: 4:1:1
    // An Exif APP1 holding a progressive thumbnail in front of a 4:4:0 frame:
    // the reason is the frame's, not the thumbnail's.
    bytes thumbnail = patched(sof + 1, 0xC2);
    bytes exif = text("Exif");
    append(exif, {0, 0});
    append(exif, thumbnail);
    const bytes with_thumbnail = with_segment_after_soi(refused_frame(7), testsupport::segment(0xE1, exif));
    // Two thirds of the frame keep all headers, so the loss falls in the coded data and is found
    // only while decoding.
    const bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() * 2 / 3));
    // Restart interval 1 (15 MCUs, 14 markers) with the fifth marker gone.
    bytes restarts = libjpeg_frame(8, true, false, 1);
    {
        size_t seen = 0;
        // The scan starts at SOS, so header bytes cannot match. In coded data an FF that is not a
        // marker is followed by 00, so FF D0 to FF D7 can only be a restart marker. seen goes up
        // only when the tests before it hold; at 5 the marker's two bytes are erased, and the loop
        // must stop because the size has changed.
        for (size_t i = segment_at(restarts, 0xDA); i + 1 < restarts.size(); ++i) {
            if (restarts[i] == 0xFF && restarts[i + 1] >= 0xD0 && restarts[i + 1] <= 0xD7 && ++seen == 5) {
                restarts.erase(restarts.begin() + static_cast<ptrdiff_t>(i),
                               restarts.begin() + static_cast<ptrdiff_t>(i + 2));
                break;
            }
        }
        // Fails the test if there was no fifth marker to remove, since the frame would then be
        // intact.
        ASSERT_EQ(seen, 5u);
    }
    struct refusal_case {
        const char* name;
        bytes frame;
        std::string says;
    };
    const refusal_case cases[] = {
        {"progressive", patched(sof + 1, 0xC2), "progressive JPEG (SOF2) is not supported"},
        {"arithmetic", patched(sof + 1, 0xC9), "arithmetic coding (SOF9) is not supported"},
        {"two components", components(2), "2 components are not supported (1 or 3 expected)"},
        {"CMYK", components(4), "CMYK (4 components) is not supported"},
        {"4:4:0", refused_frame(7), "DEC_ERR_SAMPLING: 4:4:0 sampling (1x2, 1x1, 1x1) is not supported"},
        {"4:1:1", yuv411, "DEC_ERR_SAMPLING: 4:1:1 sampling (4x1, 1x1, 1x1) is not supported"},
        {"Exif thumbnail", with_thumbnail, "4:4:0 sampling (1x2, 1x1, 1x1)"},
        {"cut", cut, "entropy-coded data ends early (frame cut at byte " + std::to_string(cut.size()) + ")"},
        {"restart markers", restarts, "restart markers missing (13 found, 14 expected for an interval of 1 MCUs)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = t.path("f.jpg");
        write_file(in, c.frame);
        const run_result d = mjframe("decode " + quote(in) + " -o " + quote(t.path("f.y4m")));
        EXPECT_EQ(d.status, 1);
        EXPECT_TRUE(contains(d.err, "failed: DEC_ERR_")) << d.err;
        EXPECT_TRUE(contains(d.err, c.says)) << d.err;
        // info gives the same words, with --decode for what only decoding finds.
        const run_result i = mjframe("info --decode " + quote(in));
        EXPECT_EQ(i.status, 1);
        // For the cut frame only the status of info is checked; its wording is compared just in
        // the decode run.
        if (std::string(c.name) != "cut") {
            EXPECT_TRUE(contains(i.out, c.says)) << i.out;
        }
        // For the thumbnail case neither command may mention "progressive", which would mean the
        // reason was taken from the embedded picture.
        EXPECT_FALSE(contains(d.err + i.out, "progressive") && std::string(c.name) == "Exif thumbnail");
    }
}

// An input without a frame says what it is instead, where the tool can
// read its start again (a file; a pipe's bytes are gone).
TEST(ToolCli, InputsWithoutAFrameSayWhatTheyAre) {
    REQUIRE_TOOL();
    temp_dir t;
    struct no_frame_case {
        const char* name;
        bytes content;
        std::string says;
    };
    // A known binary signature, an empty file and plain text. The text is longer than what the
    // tool quotes, so its shortening is checked as well.
    const no_frame_case cases[] = {
        {"x.png", bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13},
         "no JPEG frame found: begins with a PNG signature (a PNG image?)"},
        {"x.jpg", {}, "no JPEG frame found: it is empty"},
        {"x.html", text("<html><body>404</body></html>\n"),
         "no JPEG frame found: begins with text (\"<html><body>404</body></...\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = t.path(c.name);
        write_file(in, c.content);
        const run_result d = mjframe("decode " + quote(in) + " -o " + quote(t.path("o.y4m")));
        EXPECT_EQ(d.status, 1);
        EXPECT_TRUE(contains(d.err, in + ": " + c.says + "\n")) << d.err;
        const run_result i = mjframe("info " + quote(in));
        EXPECT_TRUE(contains(i.out, in + ": " + c.says + "\n")) << i.out;
        // On standard input the message ends right after "found": the newline in the expected text
        // rules out any description behind it. The input is named "-".
        const run_result piped = mjframe("decode - -o " + quote(t.path("o.y4m")) + " < " + quote(in));
        EXPECT_TRUE(contains(piped.err, "-: no JPEG frame found\n")) << piped.err;
    }
}

// FFmpeg's CS=ITU601 comment: one warning per run, none with -q.
TEST(ToolCli, WarnsOnceAboutFfmpegLimitedRangeComment) {
    REQUIRE_TOOL();
    temp_dir t;
    std::vector<bytes> frames;
    for (int i = 0; i < 3; ++i) {
        // Every frame carries the comment, so a warning given per frame would appear three times.
        frames.push_back(with_segment_after_soi(libjpeg_frame(i + 1),
                                                testsupport::com(text("CS=ITU601"))));
    }
    write_file(t.path("s.mjpg"), concatenated(frames, false));
    // Two threads, so that two frames can meet the comment at about the same time and still
    // produce one warning.
    const run_result r = mjframe("decode -j 2 " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("s.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    size_t count = 0;
    // Counts each occurrence of the text in the error output, so a warning that quoted the comment
    // twice would fail too. The offset check below ties the warning to the first frame.
    for (size_t at = r.err.find("CS=ITU601"); at != std::string::npos; at = r.err.find("CS=ITU601", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "byte offset 0")) << r.err;
    EXPECT_TRUE(contains(r.err, "range again")) << r.err;
    EXPECT_EQ(mjframe("decode -q " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("q.y4m"))).err, "");
    write_file(t.path("plain.mjpg"), concatenated(libjpeg_frames(3), false));
    // The same kind of run on frames without the comment must not warn at all.
    EXPECT_FALSE(contains(mjframe("decode " + quote(t.path("plain.mjpg")) + " -o " + quote(t.path("p.y4m"))).err,
                          "ITU601"));
}

// Only one of the last two strings is used per row: format is compared with info's report for
// accepted files, says with the message for refused ones.
struct container_case {
    const char* file;
    const char* args;  // encoder arguments
    const char* format;
    const char* says;  // decode's refusal, empty for Motion-JPEG
};

// MP4, QuickTime and Matroska give their frame rate and codec; other codecs
// than Motion-JPEG are refused by name.
TEST(ToolCli, ContainersGiveRateAndRefuseOtherCodecs) {
    REQUIRE_TOOL();
    REQUIRE_FFMPEG();
    temp_dir t;
    const container_case cases[] = {
        {"a.mov", "-c:v mjpeg", "QuickTime, jpeg", ""},
        {"a.mp4", "-c:v mjpeg", "MP4, mp4v (object type 0x6C)", ""},
        {"f.mp4", "-c:v mjpeg -movflags +faststart", "MP4, mp4v (object type 0x6C)", ""},
        {"a.mkv", "-c:v mjpeg", "Matroska, V_MJPEG", ""},
        {"m.avi", "-c:v mpeg4 -vtag FMP4", "", "video is FMP4, not MJPG"},
        {"m.mp4", "-c:v mpeg4", "", "video is mp4v (object type 0x20), not Motion-JPEG"},
        {"m.mkv", "-c:v mpeg4", "", "video is V_MPEG4/ISO/ASP, not V_MJPEG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = t.path(c.file);
        // 30000/1001 is not a whole rate, so a container reader that rounds it to 30 fails both
        // the header check and the 29.970 in info.
        const run_result enc = run_shell(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=30000/1001 "
            "-frames:v 4 -pix_fmt yuvj420p " + std::string(c.args) + " " + quote(in));
        ASSERT_EQ(enc.status, 0) << enc.err;
        const std::string out = t.path(std::string(c.file) + ".y4m");
        const run_result dec = mjframe("decode " + quote(in) + " -o " + quote(out));
        const run_result info = mjframe("info " + quote(in));
        // A first character other than the terminator means a refusal is expected. info has to
        // give the same reason, on its error output.
        if (*c.says) {
            EXPECT_EQ(dec.status, 1);
            EXPECT_TRUE(contains(dec.err, c.says)) << dec.err;
            EXPECT_TRUE(contains(info.err, c.says)) << info.err;
            continue;
        }
        ASSERT_EQ(dec.status, 0) << dec.err;
        const y4m_file y = parse_y4m(read_file(out));
        EXPECT_EQ(y.frames.size(), 4u);
        EXPECT_TRUE(contains(y.header, " F30000:1001 ")) << y.header;
        EXPECT_TRUE(contains(info.out, std::string(c.format) + ", 64x48, 29.970 fps")) << info.out;
    }
    // Through a pipe the moov after the media data is out of reach: refused
    // with the way out. With the moov first, a pipe gives the frames and rate.
    const run_result piped = run_shell("cat " + quote(t.path("a.mp4")) + " | " + quote(tool_path) +
                                       " decode - -o " + quote(t.path("p.y4m")));
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_TRUE(contains(piped.err, "read the file directly")) << piped.err;
    // The refusal must come before the output is opened, so no empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(t.path("p.y4m")));
    // f.mp4 was written with +faststart, so the tool knows where the frames are before their data
    // arrives and needs no seek.
    const run_result fast = run_shell("cat " + quote(t.path("f.mp4")) + " | " + quote(tool_path) +
                                      " decode - -o " + quote(t.path("f.y4m")));
    EXPECT_EQ(fast.status, 0) << fast.err;
    const y4m_file y = parse_y4m(read_file(t.path("f.y4m")));
    EXPECT_EQ(y.frames.size(), 4u);
    EXPECT_TRUE(contains(y.header, " F30000:1001 ")) << y.header;
}

// A camera JPEG carries an Exif thumbnail, a complete JPEG of its own, in
// APP1: the tool reports and decodes the main picture, as one frame.
TEST(ToolCli, ExifThumbnailIsNotTheFrame) {
    REQUIRE_TOOL();
    temp_dir t;
    testsupport::encode_options small;
    // The thumbnail is 32x16 and the main picture 72x40, so the reported size tells which of the
    // two was taken.
    small.width = 32;
    small.height = 16;
    const bytes photo = testsupport::after_soi(libjpeg_frame(5),
                                               testsupport::exif_app1(testsupport::encode_jpeg(small)));
    write_file(t.path("camera.jpg"), photo);
    const run_result info = mjframe("info " + quote(t.path("camera.jpg")));
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_TRUE(contains(info.out, t.path("camera.jpg") + ": 72x40 4:2:0")) << info.out;
    const run_result d = mjframe("decode -q " + quote(t.path("camera.jpg")) + " -o " + quote(t.path("c.y4m")));
    ASSERT_EQ(d.status, 0) << d.err;
    const y4m_file y = parse_y4m(read_file(t.path("c.y4m")));
    ASSERT_TRUE(y.ok);
    EXPECT_EQ(y.width, 72);
    EXPECT_EQ(y.height, 40);
    // A reader that searched the bytes for SOI without skipping the APP1 segment would count the
    // thumbnail as a second frame.
    EXPECT_EQ(y.frames.size(), 1u);
}

}  // namespace
