// SPDX-License-Identifier: BSD-2-Clause
// The tool's input readers: cutting concatenated JPEG streams by their
// segment structure, and walking AVI files, on well-formed, damaged and
// hostile inputs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "containers.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"
#include "support/tool_fixtures.h"

namespace {

using mjtool::byte_input;
using mjtool::frame_packet;
using testsupport::bytes;
using namespace toolfixtures;

struct reading {
    std::vector<frame_packet> frames;
    std::vector<std::string> warnings;
    mjtool::container_info info;
    uint64_t skipped = 0;
};

reading read_all(byte_input& in, uint64_t frame_limit = mjtool::max_frame_bytes) {
    reading r;
    auto reader = mjtool::open_frames(in, frame_limit);
    r.info = reader->info();
    frame_packet p;
    while (reader->next(p)) r.frames.push_back(p);
    r.warnings = reader->take_warnings();
    r.skipped = reader->skipped_bytes();
    return r;
}

reading read_memory(const bytes& data) {
    byte_input in(data);
    return read_all(in);
}

bytes frame(int seed, int width = 48, int height = 32, int restart_mcus = 0) {
    testsupport::encode_options o;
    o.width = width;
    o.height = height;
    o.seed = static_cast<uint32_t>(seed);
    o.restart_mcus = restart_mcus;
    o.content = testsupport::picture::noise;  // many 0xFF bytes, hence stuffing
    return testsupport::encode_jpeg(o);
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto& p : parts) append(all, p);
    return all;
}

// ------------------------------------------------------------ JPEG streams

TEST(JpegStream, CutsFramesAtTheirEndsAndSkipsJunkBetween) {
    const bytes f0 = frame(1), f1 = frame(2, 40, 24, 1), f2 = frame(3);
    // Junk that looks like a start of image but is not followed by a marker,
    // and a lone 0xFF at the very end.
    const bytes junk_a = {0x00, 0xFF, 0xD8, 0x00, 0x12};
    const bytes junk_b = {0xFF, 0xFF, 0xD8};
    const bytes stream = cat({junk_a, f0, f1, junk_b, f2, {0xFF}});
    const reading r = read_memory(stream);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0].data, f0);
    EXPECT_EQ(r.frames[1].data, f1);
    EXPECT_EQ(r.frames[2].data, f2);
    EXPECT_EQ(r.frames[0].offset, junk_a.size());
    EXPECT_EQ(r.frames[1].offset, junk_a.size() + f0.size());
    EXPECT_EQ(r.frames[2].offset, junk_a.size() + f0.size() + f1.size() + junk_b.size());
    EXPECT_EQ(r.skipped, junk_a.size() + junk_b.size() + 1);
    for (const auto& f : r.frames) EXPECT_FALSE(f.truncated);
    EXPECT_EQ(r.info.format, "JPEG stream");
}

// Start and end markers inside segment payloads (an Exif thumbnail, a
// comment) belong to the frame: only the segment walk tells them apart.
TEST(JpegStream, MarkersInsideSegmentsDoNotSplitAFrame) {
    using testsupport::segment;
    const bytes thumb = frame(4, 16, 16);
    const bytes inner = frame(5);
    bytes app1_payload = text("Exif");
    app1_payload.push_back(0);
    app1_payload.push_back(0);
    append(app1_payload, thumb);
    bytes with_thumb(inner.begin(), inner.begin() + 2);
    append(with_thumb, segment(0xE1, app1_payload));
    append(with_thumb, segment(0xFE, {0xFF, 0xD9, 0xFF, 0xD8, 0xFF}));
    with_thumb.insert(with_thumb.end(), inner.begin() + 2, inner.end());
    const bytes next = frame(6);
    const reading r = read_memory(cat({with_thumb, next}));
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].data, with_thumb);
    EXPECT_EQ(r.frames[1].data, next);
}

TEST(JpegStream, DamagedEndsAreReported) {
    const bytes f0 = frame(7), f1 = frame(8);
    // f0 without its EOI, directly followed by f1; then f1 cut inside its
    // entropy-coded data, and a frame cut inside a segment header.
    const bytes no_eoi(f0.begin(), f0.end() - 2);
    const bytes cut(f1.begin(), f1.end() - 40);
    {
        const reading r = read_memory(cat({no_eoi, f1, cut}));
        ASSERT_EQ(r.frames.size(), 3u);
        EXPECT_EQ(r.frames[0].data, no_eoi);
        EXPECT_FALSE(r.frames[0].truncated);
        EXPECT_EQ(r.frames[1].data, f1);
        EXPECT_EQ(r.frames[2].data, cut);
        EXPECT_TRUE(r.frames[2].truncated);
        EXPECT_EQ(r.warnings.size(), 2u);
    }
    for (size_t keep : {size_t{3}, size_t{5}, size_t{21}}) {
        const bytes head(f0.begin(), f0.begin() + static_cast<ptrdiff_t>(keep));
        const reading r = read_memory(head);
        ASSERT_EQ(r.frames.size(), 1u) << keep;
        EXPECT_EQ(r.frames[0].data, head);
        EXPECT_TRUE(r.frames[0].truncated);
    }
}

// Frames cross the 1 MiB read window; the descriptor path must cut exactly
// what the in-memory path cuts, from a file and from a pipe.
TEST(JpegStream, FilePipeAndMemoryAgree) {
    std::vector<bytes> frames;
    bytes stream;
    for (int i = 0; stream.size() < (3u << 20); ++i) {
        frames.push_back(frame(100 + i, 160, 128));
        append(stream, frames.back());
        if (i % 3 == 0) append(stream, bytes(static_cast<size_t>(i % 7) + 1, 0x55));
    }
    const reading from_memory = read_memory(stream);
    ASSERT_EQ(from_memory.frames.size(), frames.size());

    temp_dir t;
    write_file(t.path("s.mjpg"), stream);
    auto file = byte_input::open(t.path("s.mjpg"));
    ASSERT_EQ(file->size(), stream.size());
    const reading from_file = read_all(*file);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
        size_t at = 0;
        while (at < stream.size()) {
            // Odd write sizes, so that reads return partial windows.
            const size_t n = std::min<size_t>(stream.size() - at, 7919);
            const ssize_t w = ::write(fds[1], stream.data() + at, n);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        ::close(fds[1]);
    });
    reading from_pipe;
    {
        byte_input pipe_in(fds[0], true);
        EXPECT_FALSE(pipe_in.size().has_value());
        from_pipe = read_all(pipe_in);
    }
    feeder.join();

    for (const reading* r : {&from_file, static_cast<const reading*>(&from_pipe)}) {
        ASSERT_EQ(r->frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(r->frames[i].data, frames[i]) << i;
            EXPECT_EQ(r->frames[i].offset, from_memory.frames[i].offset) << i;
        }
        EXPECT_EQ(r->skipped, from_memory.skipped);
    }
}

TEST(JpegStream, RunawayFrameIsCutAtTheSizeLimit) {
    // A scan that never ends: the reader gives up at the limit instead of
    // growing without bound, reports it, and finds the frame after it.
    constexpr uint64_t limit = 1 << 20;
    bytes stream = testsupport::standard_header(16, 16, true);
    stream.resize(3 * limit, 0x11);
    const bytes next = frame(9);
    append(stream, next);
    byte_input in(stream);
    const reading r = read_all(in, limit);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_FALSE(r.frames[0].problem.empty());
    EXPECT_LE(r.frames[0].data.size(), limit + byte_input::max_lookahead);
    EXPECT_EQ(r.frames[1].data, next);
}

// ---------------------------------------------------------------------- AVI

bytes payload(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST(Avi, ReadsHeadersAndVideoChunksWithPadding) {
    // Odd sizes force pad bytes; a wrong pad step would lose every later chunk.
    const std::vector<bytes> frames = {payload(33, 1), payload(64, 2), payload(1, 3), payload(5, 4)};
    avi_layout layout;
    layout.width = 320;
    layout.height = 240;
    layout.rate = 30000;
    layout.scale = 1001;
    const reading r = read_memory(simple_avi(frames, layout));
    ASSERT_EQ(r.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(r.frames[i].data, frames[i]) << i;
    EXPECT_EQ(r.info.format, "AVI");
    EXPECT_EQ(r.info.codec, "MJPG");
    EXPECT_EQ(r.info.width, 320);
    EXPECT_EQ(r.info.height, 240);
    EXPECT_EQ(r.info.fps_num, 30000u);
    EXPECT_EQ(r.info.fps_den, 1001u);
    EXPECT_EQ(r.info.frame_count, frames.size());
    EXPECT_TRUE(r.warnings.empty());
}

TEST(Avi, PicksTheVideoStreamAmongOtherChunks) {
    // Audio is stream 00, video 01; movi mixes audio, junk, an index chunk,
    // a rec list, a ##db chunk and an empty (dropped) frame.
    avi_layout layout;
    layout.audio_first = true;
    bytes rec = chunk("00wb", payload(10, 9));
    append(rec, chunk("01dc", payload(7, 1)));
    bytes movi = list("rec ", rec);
    append(movi, chunk("JUNK", payload(3, 0)));
    append(movi, chunk("00dc", payload(4, 8)));  // stream 00 is audio: not a frame
    append(movi, chunk("ix01", payload(24, 0)));
    append(movi, chunk("01db", payload(9, 2)));
    append(movi, chunk("01dc", {}));
    append(movi, chunk("01dc", payload(2, 3)));
    bytes content = avi_header_list(layout);
    append(content, list("movi", movi));
    append(content, chunk("idx1", payload(16, 0)));
    const reading r = read_memory(riff("AVI ", content));
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.frames[0].data, payload(7, 1));
    EXPECT_EQ(r.frames[1].data, payload(9, 2));
    EXPECT_TRUE(r.frames[2].repeat);
    EXPECT_EQ(r.frames[3].data, payload(2, 3));
}

TEST(Avi, FollowsOpenDmlExtensions) {
    avi_layout layout;
    layout.total_frames = 2;  // the first RIFF part's count
    bytes hdrl_content = avi_header_list(layout);
    // dmlh in LIST odml holds the count over all parts.
    bytes first = hdrl_content;
    append(first, list("odml", chunk("dmlh", cat({le32(5), bytes(244, 0)}))));
    bytes movi0 = chunk("00dc", payload(11, 1));
    append(movi0, chunk("00dc", payload(12, 2)));
    append(first, list("movi", movi0));
    bytes file = riff("AVI ", first);
    for (int part = 0; part < 2; ++part) {
        bytes movi = chunk("00dc", payload(13, static_cast<uint8_t>(3 + part * 2)));
        if (part == 0) append(movi, chunk("00dc", payload(14, 4)));
        append(file, riff("AVIX", list("movi", movi)));
    }
    const reading r = read_memory(file);
    ASSERT_EQ(r.frames.size(), 5u);
    EXPECT_EQ(r.frames[4].data, payload(13, 5));
    EXPECT_EQ(r.info.format, "AVI (OpenDML)");
    EXPECT_EQ(r.info.frame_count, 5u);
}

TEST(Avi, TruncatedFileKeepsTheCompleteFramesAndMarksTheCutOne) {
    const std::vector<bytes> frames = {payload(100, 1), payload(100, 2), payload(100, 3)};
    const bytes file = simple_avi(frames);
    const reading whole = read_memory(file);
    ASSERT_EQ(whole.frames.size(), 3u);
    const uint64_t cut_at = whole.frames[2].offset + 40;
    const reading r = read_memory(bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut_at)));
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[1].data, frames[1]);
    EXPECT_TRUE(r.frames[2].truncated);
    EXPECT_EQ(r.frames[2].data, payload(40, 3));
    EXPECT_EQ(r.frames[2].declared, 100u);
    EXPECT_FALSE(r.warnings.empty());
    // Cut inside a chunk header: the frames before it stand.
    const uint64_t in_header = whole.frames[2].offset - 5;
    const reading h = read_memory(bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(in_header)));
    EXPECT_EQ(h.frames.size(), 2u);
    EXPECT_FALSE(h.warnings.empty());
}

// Hostile size fields: no allocation beyond the data, no endless walk.
TEST(Avi, HostileSizesAreBounded) {
    struct hostile_case {
        const char* name;
        bytes movi_content;
        size_t frames;
    };
    bytes huge_frame = text("00dc");
    append(huge_frame, le32(0xFFFFFFF0u));
    append(huge_frame, payload(20, 1));
    bytes empty_lists;
    for (int i = 0; i < 1000; ++i) append(empty_lists, chunk("JUNK", {}));
    append(empty_lists, text("LIST"));
    append(empty_lists, le32(2));  // shorter than its own type field
    append(empty_lists, text("re"));
    append(empty_lists, chunk("00dc", payload(3, 1)));
    bytes deep = chunk("00dc", payload(3, 2));
    for (int i = 0; i < 40; ++i) deep = list("rec ", deep);
    const std::vector<hostile_case> cases = {
        {"frame size beyond the file", huge_frame, 1},
        {"empty chunks and a short LIST", empty_lists, 1},
        {"nesting deeper than any writer's", deep, 0},
    };
    for (const auto& c : cases) {
        bytes content = avi_header_list({});
        append(content, list("movi", c.movi_content));
        const bytes file = riff("AVI ", content);
        const reading r = read_memory(file);
        ASSERT_EQ(r.frames.size(), c.frames) << c.name;
        for (const auto& f : r.frames) EXPECT_LE(f.data.size(), file.size()) << c.name;
    }

    // A frame larger than the frame limit in an unbounded RIFF (size 0, as a
    // writer that never finished leaves it) is refused without reading it.
    bytes unfinished = text("RIFF");
    append(unfinished, le32(0));
    append(unfinished, text("AVI "));
    append(unfinished, avi_header_list({}));
    append(unfinished, text("LIST"));
    append(unfinished, le32(0xFFFFFFFFu));
    append(unfinished, text("movi"));
    append(unfinished, text("00dc"));
    append(unfinished, le32(1u << 20));
    append(unfinished, payload(64, 1));
    byte_input in(unfinished);
    const reading r = read_all(in, 1 << 16);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_FALSE(r.frames[0].problem.empty());
    EXPECT_TRUE(r.frames[0].data.empty());
}

TEST(Avi, UnusableHeadersAreRefused) {
    bytes wave = riff("WAVE", chunk("fmt ", payload(16, 0)));
    byte_input a(wave);
    EXPECT_THROW(mjtool::open_frames(a), mjtool::input_error);

    // Only an audio stream.
    bytes astrh = text("auds");
    append(astrh, bytes(52, 0));
    bytes hdrl = chunk("avih", bytes(56, 0));
    append(hdrl, list("strl", chunk("strh", astrh)));
    bytes content = list("hdrl", hdrl);
    append(content, list("movi", chunk("00wb", payload(8, 1))));
    const bytes audio_only = riff("AVI ", content);
    byte_input b(audio_only);
    EXPECT_THROW(mjtool::open_frames(b), mjtool::input_error);
}

// The message of the input_error that opening `data` raises, or "".
std::string refusal(const bytes& data) {
    byte_input in(data);
    try {
        mjtool::open_frames(in);
    } catch (const mjtool::input_error& e) {
        return e.what();
    }
    return "";
}

TEST(Avi, OtherCodecsAreRefusedWithTheirFourcc) {
    bytes avi = simple_avi({frame(1)}, {48, 32, 25, 1, 0, false});
    EXPECT_EQ(refusal(avi), "");
    // strh's handler and strf's compression both say MJPG; only strf counts.
    const bytes mjpg = text("MJPG");
    auto at = std::search(avi.begin(), avi.end(), mjpg.begin(), mjpg.end());
    ASSERT_NE(at, avi.end());
    std::copy_n(text("xxxx").begin(), 4, at);
    EXPECT_EQ(refusal(avi), "");
    at = std::search(at, avi.end(), mjpg.begin(), mjpg.end());
    ASSERT_NE(at, avi.end());
    std::copy_n(text("FMP4").begin(), 4, at);
    EXPECT_EQ(refusal(avi), "video is FMP4, not MJPG");
}

// ------------------------------------------------------- MP4 and Matroska

bytes be(uint64_t v, int n) {
    bytes b;
    for (int i = n - 1; i >= 0; --i) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
    return b;
}

bytes box(const std::string& type, const bytes& payload) {
    return cat({be(8 + payload.size(), 4), text(type), payload});
}

// A minimal MP4: one video track whose sample entry is `codec`, rate
// 30000/1001 from mdhd and stts, frames in mdat; moov before or after them.
bytes mp4(const std::string& codec, const std::vector<bytes>& frames, bool moov_first) {
    bytes entry = cat({bytes(6, 0), be(1, 2), bytes(16, 0), be(48, 2), be(32, 2)});
    entry.resize(78, 0);
    const bytes stsd = box("stsd", cat({be(0, 4), be(1, 4), box(codec, entry)}));
    const bytes stts = box("stts", cat({be(0, 4), be(1, 4), be(frames.size(), 4), be(1001, 4)}));
    const bytes mdhd = box("mdhd", cat({be(0, 12), be(30000, 4), be(1001 * frames.size(), 4), be(0, 4)}));
    const bytes hdlr = box("hdlr", cat({be(0, 8), text("vide"), bytes(13, 0)}));
    const bytes moov = box("moov", box("trak", box("mdia", cat({mdhd, hdlr, box("minf", box("stbl", cat({stsd, stts})))}))));
    bytes media;
    for (const auto& f : frames) append(media, f);
    const bytes ftyp = box("ftyp", cat({text("isom"), be(0, 4), text("isom")}));
    return moov_first ? cat({ftyp, moov, box("mdat", media)}) : cat({ftyp, box("mdat", media), moov});
}

// EBML element with an 8-byte size field.
bytes ebml(uint32_t id, const bytes& payload) {
    const int id_len = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    return cat({be(id, id_len), bytes{0x01}, be(payload.size(), 7), payload});
}

// A minimal Matroska file: one video track with `codec` at 25 fps, then a
// cluster of SimpleBlocks in a segment of unknown size.
bytes matroska(const std::string& codec, const std::vector<bytes>& frames) {
    const bytes header = ebml(0x1A45DFA3, ebml(0x4282, text("matroska")));
    const bytes track = ebml(0xAE, cat({ebml(0x83, {1}), ebml(0x86, text(codec)),
                                        ebml(0x23E383, be(40000000, 4)),
                                        ebml(0xE0, cat({ebml(0xB0, {48}), ebml(0xBA, {32})}))}));
    bytes blocks;
    for (const auto& f : frames) append(blocks, ebml(0xA3, cat({bytes{0x81, 0, 0, 0x80}, f})));
    const bytes cluster = ebml(0x1F43B675, cat({ebml(0xE7, {0}), blocks}));
    return cat({header, bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                ebml(0x1654AE6B, track), cluster});
}

TEST(Mp4AndMatroska, HeadersGiveCodecRateAndSizeAndFramesAreCut) {
    const std::vector<bytes> frames = {frame(1), frame(2), frame(3)};
    struct container_case {
        const char* name;
        bytes data;
        const char* format;
        const char* codec;
        uint32_t num, den;
        uint64_t count;
    };
    const container_case cases[] = {
        {"MP4, moov last", mp4("jpeg", frames, false), "MP4", "jpeg", 30000, 1001, 3},
        {"MP4, moov first", mp4("jpeg", frames, true), "MP4", "jpeg", 30000, 1001, 3},
        {"Matroska", matroska("V_MJPEG", frames), "Matroska", "V_MJPEG", 25, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const reading r = read_memory(c.data);
        EXPECT_EQ(r.info.format, c.format);
        EXPECT_EQ(r.info.codec, c.codec);
        EXPECT_EQ(r.info.fps_num, c.num);
        EXPECT_EQ(r.info.fps_den, c.den);
        EXPECT_EQ(r.info.width, 48);
        EXPECT_EQ(r.info.height, 32);
        EXPECT_EQ(r.info.frame_count, c.count);
        ASSERT_EQ(r.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(r.frames[i].data, frames[i]) << i;
        EXPECT_TRUE(r.warnings.empty());
    }
    EXPECT_EQ(refusal(mp4("avc1", frames, false)), "video is avc1, not Motion-JPEG");
    EXPECT_EQ(refusal(matroska("V_VP9", frames)), "video is V_VP9, not V_MJPEG");
}

TEST(Mp4AndMatroska, MoovOutOfReachOnAPipeIsANote) {
    const std::vector<bytes> frames = {frame(4), frame(5)};
    const bytes data = mp4("avc1", frames, false);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    reading r;
    {
        byte_input in(fds[0], true);
        r = read_all(in);
    }
    writer.join();
    // The codec is not known in time to refuse it; the frames are cut and
    // the note says where the rate will come from.
    EXPECT_EQ(r.frames.size(), frames.size());
    EXPECT_EQ(r.info.fps_den, 0u);
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_NE(r.warnings[0].find("frame rate is unknown"), std::string::npos) << r.warnings[0];
    // The readers serve the Python module too: no option of the tool's.
    EXPECT_EQ(r.warnings[0].find("--"), std::string::npos) << r.warnings[0];
}

}  // namespace
