// SPDX-License-Identifier: BSD-2-Clause
// The tool's input readers: cutting concatenated JPEG streams by their
// segment structure, and walking AVI files, on well-formed, damaged and
// hostile inputs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "input/input.h"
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

// The caller's stop (the tool's Ctrl-C) ends the wait on a pipe that has
// gone silent: the frames read so far come out and the input counts as
// ended, while the writer still holds the pipe open.
TEST(JpegStream, StopCallbackEndsTheWaitOnASilentPipe) {
    const bytes one = frame(7);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
    std::atomic<bool> stop{false}, done{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        // A reader that ignores the stop fails the time check below instead
        // of hanging: the pipe ends after a while anyway.
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(fds[1]);
    });
    const auto t0 = std::chrono::steady_clock::now();
    reading r;
    {
        byte_input in(fds[0], true);
        in.set_stop([&] { return stop.load(); });
        r = read_all(in);
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    done = true;
    stopper.join();
    EXPECT_LT(waited, std::chrono::seconds(3));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].data, one);
    EXPECT_FALSE(r.frames[0].truncated);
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

// Frame times: one tick per chunk in the stream's scale/rate, empty
// chunks holding their own slot.
TEST(Avi, FramesCarryTheirSlotTimes) {
    avi_layout layout;
    layout.rate = 30000;
    layout.scale = 1001;
    bytes movi = chunk("00dc", payload(5, 1));
    append(movi, chunk("00dc", {}));
    append(movi, chunk("01wb", payload(8, 0)));
    append(movi, chunk("00dc", payload(6, 2)));
    bytes content = avi_header_list(layout);
    append(content, list("movi", movi));
    const reading r = read_memory(riff("AVI ", content));
    EXPECT_EQ(r.info.time_num, 1001u);
    EXPECT_EQ(r.info.time_den, 30000u);
    ASSERT_EQ(r.frames.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.frames[static_cast<size_t>(i)].pts, i);
        EXPECT_EQ(r.frames[static_cast<size_t>(i)].duration, 1);
    }
}

// An AVI whose movi holds audio beside the video, an empty chunk among the
// frames, and an idx1 built by `index` from the chunks' offsets (relative to
// the movi list's type field), for the seek tests.
struct indexed_avi {
    bytes file;
    std::vector<bytes> frames;
};
indexed_avi avi_with_index(const std::function<bytes(const std::vector<std::pair<std::string, bytes>>&,
                                                      const std::vector<uint32_t>&)>& index) {
    indexed_avi a;
    std::vector<std::pair<std::string, bytes>> chunks;
    for (int i = 0; i < 8; ++i) {
        a.frames.emplace_back();
        if (i != 5) a.frames.back() = payload(20 + static_cast<size_t>(i % 4), static_cast<uint8_t>(i));
        chunks.push_back({"00dc", a.frames.back()});
        if (i % 3 == 0) chunks.push_back({"01wb", payload(9, 99)});
    }
    bytes movi;
    std::vector<uint32_t> offsets;
    for (const auto& [id, data] : chunks) {
        offsets.push_back(static_cast<uint32_t>(4 + movi.size()));
        append(movi, chunk(id, data));
    }
    bytes content = avi_header_list({});
    append(content, list("movi", movi));
    append(content, index(chunks, offsets));
    a.file = riff("AVI ", content);
    return a;
}

bytes idx1_of(const std::vector<std::pair<std::string, bytes>>& chunks, const std::vector<uint32_t>& offsets,
              uint32_t base = 0) {
    bytes entries;
    for (size_t i = 0; i < chunks.size(); ++i) {
        append(entries, cat({text(chunks[i].first), le32(0x10), le32(offsets[i] + base),
                             le32(static_cast<uint32_t>(chunks[i].second.size()))}));
    }
    return chunk("idx1", entries);
}

// From every start, by memory and by file (which seeks): the frames,
// numbers, offsets, times, end and notes of the whole reading from there,
// and for a start on a repeat the picture it shows. Returns the landing of
// seek_to(start) per start (from memory), for the tests that pin it.
std::vector<uint64_t> expect_starts_read_as_whole(const bytes& file) {
    const reading whole = read_memory(file);
    const uint64_t n = whole.frames.size();
    temp_dir t;
    const std::string path = t.path("start.avi");
    write_file(path, file);
    std::vector<uint64_t> landings;
    for (uint64_t start = 0; start <= n + 1; ++start) {
        for (const bool from_file : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << start << (from_file ? ", file" : ", memory"));
            std::unique_ptr<byte_input> in = from_file ? byte_input::open(path) : std::make_unique<byte_input>(file);
            auto reader = mjtool::open_frames(*in);
            if (!from_file) {
                byte_input again(file);
                landings.push_back(mjtool::open_frames(again)->seek_to(start));
                EXPECT_LE(landings.back(), start);
            }
            std::vector<uint8_t> held;
            uint64_t at = mjtool::read_to(*reader, start, held);
            EXPECT_EQ(at, std::min(start, n));
            if (start < n && whole.frames[start].repeat) {
                bytes shown;
                for (uint64_t k = 0; k < start; ++k) {
                    if (!whole.frames[k].repeat) shown = whole.frames[k].data;
                }
                EXPECT_EQ(held, shown);
            }
            frame_packet p;
            for (; reader->next(p); ++at) {
                if (at >= n) {
                    ADD_FAILURE() << "frame " << at << " after the whole reading's end";
                    break;
                }
                EXPECT_EQ(p.data, whole.frames[at].data) << at;
                EXPECT_EQ(p.offset, whole.frames[at].offset) << at;
                EXPECT_EQ(p.pts, whole.frames[at].pts) << at;
                EXPECT_EQ(p.repeat, whole.frames[at].repeat) << at;
                EXPECT_EQ(p.truncated, whole.frames[at].truncated) << at;
            }
            EXPECT_EQ(at, n);
            EXPECT_EQ(reader->take_warnings(), whole.warnings);
        }
    }
    return landings;
}

// seek_to lands on the frame asked for (on a repeat, on the picture before
// it), and the frames from there are the frames of a reading from the
// start, numbers and times included, whatever the index holds.
TEST(Avi, SeekByTheIndexAndDamagedIndexes) {
    using chunks_t = std::vector<std::pair<std::string, bytes>>;
    using offsets_t = std::vector<uint32_t>;
    struct seek_case {
        const char* name;
        std::function<bytes(const chunks_t&, const offsets_t&)> index;
    };
    const seek_case cases[] = {
        {"relative offsets", [](const chunks_t& c, const offsets_t& o) { return idx1_of(c, o); }},
        {"absolute offsets",
         [](const chunks_t& c, const offsets_t& o) {
             // movi's type field: RIFF header 12, hdrl list, LIST header 8.
             return idx1_of(c, o, static_cast<uint32_t>(12 + avi_header_list({}).size() + 8));
         }},
        {"offsets off by two", [](const chunks_t& c, const offsets_t& o) { return idx1_of(c, o, 2); }},
        {"entries out of order",
         [](const chunks_t& c, const offsets_t& o) {
             chunks_t c2 = c;
             offsets_t o2 = o;
             std::swap(c2[2], c2[3]);  // frames 1 and 2
             std::swap(o2[2], o2[3]);
             return idx1_of(c2, o2);
         }},
        {"size claims 4 GiB",
         [](const chunks_t& c, const offsets_t& o) {
             bytes b = idx1_of(c, o);
             b[4] = b[5] = b[6] = b[7] = 0xFF;
             return b;
         }},
        {"cut to two entries",
         [](const chunks_t& c, const offsets_t& o) {
             return idx1_of(chunks_t(c.begin(), c.begin() + 2), offsets_t(o.begin(), o.begin() + 2));
         }},
        {"no idx1", [](const chunks_t&, const offsets_t&) { return chunk("JUNK", payload(32, 0)); }},
        {"wrong sizes",
         [](const chunks_t& c, const offsets_t& o) {
             chunks_t c2 = c;
             for (auto& e : c2) e.second.push_back(0);
             return idx1_of(c2, o);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const indexed_avi a = avi_with_index(c.index);
        ASSERT_EQ(read_memory(a.file).frames.size(), a.frames.size());
        const std::vector<uint64_t> landings = expect_starts_read_as_whole(a.file);
        // Frame 5 is empty: the reader lands on frame 4, its picture,
        // whatever the index holds.
        for (uint64_t want = 1; want < a.frames.size(); ++want) {
            EXPECT_EQ(landings[want], want == 5 ? 4u : want) << want;
        }
    }
}

// An OpenDML file of three RIFF parts, each movi list ending in its
// standard index (ix00), and the video stream's super index (indx) over
// them; `damage` may change the index bytes (0: the super index, 1..3: the
// standard indexes) before they are written. With `idx1_with_a_foreign_id`
// the first part has an idx1 too, its first entry's id not a video chunk's.
struct odml_file {
    bytes file;
    std::vector<bytes> frames;
};
odml_file odml_avi(const std::function<void(int, bytes&)>& damage, bool idx1_with_a_foreign_id = false) {
    odml_file o;
    const std::vector<std::vector<int>> parts = {{0, 1, 2}, {3, 4, 5}, {6, 7}};
    for (int i = 0; i < 8; ++i) {
        o.frames.emplace_back();
        if (i != 4) o.frames.back() = payload(30 + static_cast<size_t>(i % 3), static_cast<uint8_t>(10 + i));
    }
    auto standard = [&](const std::vector<int>& part, const std::vector<uint64_t>& data_at, uint64_t base) {
        bytes ix = cat({le32(2u | (1u << 24)), le32(static_cast<uint32_t>(part.size())), text("00dc"),
                        le32(static_cast<uint32_t>(base)), le32(static_cast<uint32_t>(base >> 32)), le32(0)});
        for (int f : part) {
            append(ix, le32(static_cast<uint32_t>(data_at.empty() ? 0 : data_at[static_cast<size_t>(f)] - base)));
            append(ix, le32(static_cast<uint32_t>(o.frames[static_cast<size_t>(f)].size())));
        }
        return ix;
    };
    // Built twice: the second time with the offsets the first one gave.
    std::vector<uint64_t> data_at, ix_at;
    for (int pass = 0; pass < 2; ++pass) {
        bytes indx = cat({le32(4u), le32(static_cast<uint32_t>(parts.size())), text("00dc"), bytes(12, 0)});
        for (size_t p = 0; p < parts.size(); ++p) {
            const uint64_t at = ix_at.empty() ? 0 : ix_at[p];
            append(indx, cat({le32(static_cast<uint32_t>(at)), le32(static_cast<uint32_t>(at >> 32)),
                              le32(static_cast<uint32_t>(8 + 24 + 8 * parts[p].size())),
                              le32(static_cast<uint32_t>(parts[p].size()))}));
        }
        if (pass == 1) damage(0, indx);
        const bytes indx_chunk = chunk("indx", indx);
        bytes file;
        for (size_t p = 0; p < parts.size(); ++p) {
            bytes movi;
            for (int f : parts[p]) append(movi, chunk("00dc", o.frames[static_cast<size_t>(f)]));
            bytes ix = standard(parts[p], data_at, 0);
            if (pass == 1) damage(static_cast<int>(p) + 1, ix);
            append(movi, chunk("ix00", ix));
            bytes content = p == 0 ? avi_header_list({}, indx_chunk) : bytes{};
            if (p == 0) append(content, list("odml", chunk("dmlh", cat({le32(8), bytes(244, 0)}))));
            append(content, list("movi", movi));
            if (p == 0 && idx1_with_a_foreign_id) {
                // The first part's chunks, at their headers' file offsets.
                bytes entries;
                for (int f : parts[0]) {
                    const uint64_t header = data_at.empty() ? 0 : data_at[static_cast<size_t>(f)] - 8;
                    append(entries, cat({text(f == 0 ? "00xc" : "00dc"), le32(0x10), le32(static_cast<uint32_t>(header)),
                                         le32(static_cast<uint32_t>(o.frames[static_cast<size_t>(f)].size()))}));
                }
                append(content, chunk("idx1", entries));
            }
            append(file, riff(p == 0 ? "AVI " : "AVIX", content));
        }
        if (pass == 0) {
            const reading r = read_memory(file);
            for (const auto& f : r.frames) data_at.push_back(f.offset);
            for (size_t at = 0; at + 4 <= file.size(); ++at) {
                if (std::equal(file.begin() + static_cast<ptrdiff_t>(at), file.begin() + static_cast<ptrdiff_t>(at) + 4,
                               "ix00")) {
                    ix_at.push_back(at);
                }
            }
        }
        o.file = file;
    }
    return o;
}

TEST(Avi, SeekByTheOpenDmlIndexAcrossRiffParts) {
    struct odml_case {
        const char* name;
        std::function<void(int, bytes&)> damage;
    };
    const odml_case cases[] = {
        {"as written", [](int, bytes&) {}},
        {"a standard index off by two", [](int which, bytes& b) { if (which == 2) b[24] += 2; }},
        {"a super index count that its standard index does not hold",
         [](int which, bytes& b) { if (which == 0) b[24 + 12] = 2; }},
        {"super index claims 4 billion entries", [](int which, bytes& b) { if (which == 0) b[4] = b[5] = b[6] = b[7] = 0xFF; }},
        {"standard index claims 4 billion entries, not its super index's count",
         [](int which, bytes& b) { if (which == 3) b[4] = b[5] = b[6] = b[7] = 0xFF; }},
        {"super index entry pointing past the file",
         [](int which, bytes& b) { if (which == 0) b[24 + 16 + 7] = 0x7F; }},
        {"not an index of indexes", [](int which, bytes& b) { if (which == 0) b[3] = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const odml_file o = odml_avi(c.damage);
        const reading whole = read_memory(o.file);
        ASSERT_EQ(whole.frames.size(), 8u);
        EXPECT_EQ(whole.frames[4].repeat, true);
        const std::vector<uint64_t> landings = expect_starts_read_as_whole(o.file);
        // Frame 4 is empty: the reader lands on frame 3, its picture; past
        // the end, on the last one.
        for (uint64_t want = 1; want < landings.size(); ++want) {
            EXPECT_EQ(landings[want], want == 4 ? 3u : std::min<uint64_t>(want, 7)) << want;
        }
    }
}

// An index can name what the reading does not reach or count it otherwise:
// a start goes by what the reading finds, never by the index alone.
TEST(Avi, StartIsWhereTheWholeReadingHasTheFrame) {
    // A chunk that runs past its rec list ends the reading (the rest of it
    // reads as a chunk over the end of movi); idx1 names the two chunks
    // behind it, whole and in place.
    const std::vector<bytes> f = {payload(40, 1), payload(40, 2), payload(40, 3), payload(40, 4)};
    bytes rec = chunk("00dc", f[0]);
    const bytes long_chunk = chunk("00dc", f[1]);
    append(rec, bytes(long_chunk.begin(), long_chunk.begin() + 8 + 20));
    bytes movi = list("rec ", rec);
    append(movi, bytes(long_chunk.begin() + 8 + 20, long_chunk.end()));
    std::vector<uint32_t> at;  // from the movi list's type field
    for (size_t i = 2; i < f.size(); ++i) {
        at.push_back(static_cast<uint32_t>(4 + movi.size()));
        append(movi, chunk("00dc", f[i]));
    }
    bytes entries;
    for (size_t i = 0; i < at.size(); ++i) append(entries, cat({text("00dc"), le32(0x10), le32(at[i]), le32(40)}));
    bytes content = avi_header_list({});
    append(content, list("movi", movi));
    append(content, chunk("idx1", entries));
    const bytes overrun = riff("AVI ", content);
    const reading whole = read_memory(overrun);
    ASSERT_EQ(whole.frames.size(), 2u);
    EXPECT_TRUE(whole.frames[1].truncated);
    expect_starts_read_as_whole(overrun);

    // OpenDML whose super index is refused, with an idx1 whose first id is
    // not a video chunk's: counted by it, every frame would be one off.
    const odml_file o = odml_avi([](int which, bytes& b) { if (which == 0) b[3] = 1; }, true);
    ASSERT_EQ(read_memory(o.file).frames.size(), 8u);
    expect_starts_read_as_whole(o.file);
}

// Files FFmpeg wrote: AVI's idx1 and MP4's sample tables take the reader
// straight to the frame, Matroska's block headers too.
TEST(Avi, FfmpegFilesSeekByTheirIndex) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (Debian: apt-get install ffmpeg)";
    temp_dir t;
    for (const char* name : {"clip.avi", "clip.mp4", "clip.mkv"}) {
        SCOPED_TRACE(name);
        const std::string path = t.path(name);
        const run_result enc = run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                         "testsrc2=size=96x64:rate=25 -t 2 -c:v mjpeg " + quote(path));
        ASSERT_EQ(enc.status, 0) << enc.err;
        auto whole_in = byte_input::open(path);
        const reading whole = read_all(*whole_in);
        ASSERT_EQ(whole.frames.size(), 50u);
        auto in = byte_input::open(path);
        auto reader = mjtool::open_frames(*in);
        EXPECT_EQ(reader->seek_to(37), 37u);
        frame_packet p;
        ASSERT_TRUE(reader->next(p));
        EXPECT_EQ(p.data, whole.frames[37].data);
        EXPECT_EQ(p.pts, whole.frames[37].pts);
    }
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

// Audio whose samples read FF D8 FF: a marker walk would start a frame there.
bytes false_start(size_t n) {
    bytes b = payload(n, 5);
    for (size_t i = 0; i + 3 <= n; i += 16) b[i] = 0xFF, b[i + 1] = 0xD8, b[i + 2] = 0xFF;
    return b;
}

struct mp4_track {
    std::string handler = "vide";
    std::string codec = "jpeg";
    std::vector<bytes> samples;
    bool enabled = true;
    uint32_t per_chunk = 1;  // samples per chunk
    bytes times;             // the time boxes of stbl; empty: stts of 1001 per sample
};

// An MP4 whose tracks' chunks are interleaved in one mdat (chunk k of every
// track, then chunk k + 1), with a complete sample table per track: tkhd,
// mdhd at 30000 per second, stts of 1001 per sample, stsz, stsc, stco.
bytes mp4_file(const std::vector<mp4_track>& tracks, bool moov_first) {
    const bytes ftyp = box("ftyp", cat({text("isom"), be(0, 4), text("isom")}));
    auto chunks_of = [](const mp4_track& t) { return (t.samples.size() + t.per_chunk - 1) / t.per_chunk; };
    auto moov_for = [&](const std::vector<std::vector<uint64_t>>& offsets) {
        bytes traks;
        for (size_t k = 0; k < tracks.size(); ++k) {
            const mp4_track& t = tracks[k];
            bytes entry = cat({bytes(6, 0), be(1, 2), bytes(16, 0), be(48, 2), be(32, 2)});
            entry.resize(78, 0);
            const bytes stsd = box("stsd", cat({be(0, 4), be(1, 4), box(t.codec, entry)}));
            const bytes stts = !t.times.empty() ? t.times
                               : box("stts", cat({be(0, 4), be(1, 4), be(t.samples.size(), 4), be(1001, 4)}));
            bytes sizes;
            for (const auto& s : t.samples) append(sizes, be(s.size(), 4));
            const bytes stsz = box("stsz", cat({be(0, 4), be(0, 4), be(t.samples.size(), 4), sizes}));
            const bytes stsc = box("stsc", cat({be(0, 4), be(1, 4), be(1, 4), be(t.per_chunk, 4), be(1, 4)}));
            bytes co;
            for (uint64_t o : offsets[k]) append(co, be(o, 4));
            const bytes stco = box("stco", cat({be(0, 4), be(offsets[k].size(), 4), co}));
            const bytes tkhd = box("tkhd", cat({be(t.enabled ? 3 : 2, 4), be(0, 8), be(k + 1, 4), bytes(68, 0)}));
            const bytes mdhd = box("mdhd", cat({be(0, 12), be(30000, 4), be(1001 * t.samples.size(), 4), be(0, 4)}));
            const bytes hdlr = box("hdlr", cat({be(0, 8), text(t.handler), bytes(13, 0)}));
            append(traks, box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr,
                box("minf", box("stbl", cat({stsd, stts, stsz, stsc, stco})))}))})));
        }
        return box("moov", traks);
    };
    std::vector<std::vector<uint64_t>> offsets(tracks.size());
    for (size_t k = 0; k < tracks.size(); ++k) offsets[k].assign(chunks_of(tracks[k]), 0);
    const size_t moov_size = moov_for(offsets).size();
    uint64_t at = ftyp.size() + (moov_first ? moov_size : 0) + 8;
    bytes media;
    size_t most = 0;
    for (const auto& t : tracks) most = std::max(most, chunks_of(t));
    for (size_t c = 0; c < most; ++c) {
        for (size_t k = 0; k < tracks.size(); ++k) {
            if (c >= chunks_of(tracks[k])) continue;
            offsets[k][c] = at + media.size();
            const size_t first = c * tracks[k].per_chunk;
            for (size_t i = first; i < std::min(tracks[k].samples.size(), first + tracks[k].per_chunk); ++i) {
                append(media, tracks[k].samples[i]);
            }
        }
    }
    const bytes moov = moov_for(offsets);
    return moov_first ? cat({ftyp, moov, box("mdat", media)}) : cat({ftyp, box("mdat", media), moov});
}

bytes mp4(const std::string& codec, const std::vector<bytes>& frames, bool moov_first) {
    mp4_track t;
    t.codec = codec;
    t.samples = frames;
    return mp4_file({t}, moov_first);
}

// EBML element with an 8-byte size field (or of unknown size).
bytes ebml(uint32_t id, const bytes& payload, bool unknown_size = false) {
    const int id_len = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    const bytes size = unknown_size ? bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}
                                    : cat({bytes{0x01}, be(payload.size(), 7)});
    return cat({be(id, id_len), size, payload});
}

bytes track_entry(uint8_t number, uint8_t type, const std::string& codec) {
    return ebml(0xAE, cat({ebml(0xD7, {number}), ebml(0x83, {type}), ebml(0x86, text(codec)),
                           ebml(0x23E383, be(40000000, 4)),
                           ebml(0xE0, cat({ebml(0xB0, {48}), ebml(0xBA, {32})}))}));
}

// A block of track `number` holding `frames`, laced when there are several:
// lacing 1 Xiph, 2 fixed, 3 EBML.
bytes block_payload(uint8_t number, const std::vector<bytes>& frames, int lacing = 0) {
    bytes b = {static_cast<uint8_t>(0x80 | number), 0, 0, static_cast<uint8_t>(0x80 | (lacing << 1))};
    if (lacing != 0) {
        b.push_back(static_cast<uint8_t>(frames.size() - 1));
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            const uint64_t n = frames[i].size();
            if (lacing == 1) {
                for (uint64_t left = n; ; left -= 255) {
                    b.push_back(static_cast<uint8_t>(std::min<uint64_t>(left, 255)));
                    if (left < 255) break;
                }
            } else if (lacing == 3) {
                // Two-byte vints: the first size, then differences biased by 8191.
                const int64_t v = i == 0 ? static_cast<int64_t>(n)
                                         : static_cast<int64_t>(n) - static_cast<int64_t>(frames[i - 1].size()) + 8191;
                b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
                b.push_back(static_cast<uint8_t>(v & 0xFF));
            }
        }
    }
    for (const auto& f : frames) append(b, f);
    return b;
}

// A Matroska file: a video track 1 with `codec` at 25 fps and an audio
// track 2, a segment of unknown size, then `body` (clusters and the rest).
bytes matroska_with(const std::string& codec, const bytes& body) {
    const bytes header = ebml(0x1A45DFA3, ebml(0x4282, text("matroska")));
    const bytes tracks = ebml(0x1654AE6B, cat({track_entry(2, 2, "A_PCM/INT/LIT"), track_entry(1, 1, codec)}));
    return cat({header, bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                tracks, body});
}

bytes matroska(const std::string& codec, const std::vector<bytes>& frames) {
    bytes blocks;
    for (const auto& f : frames) append(blocks, ebml(0xA3, block_payload(1, {f})));
    return matroska_with(codec, ebml(0x1F43B675, cat({ebml(0xE7, {0}), blocks})));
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
    EXPECT_EQ(refusal(mp4("mjpb", frames, false)),
              "video is mjpb (Motion-JPEG format B, without JPEG markers), not Motion-JPEG");
    EXPECT_EQ(refusal(matroska("V_VP9", frames)), "video is V_VP9, not V_MJPEG");
}

// Only the video track's samples and blocks are frames: audio full of false
// starts, a cover-art track, attachments, and frames laced into one block.
// MP4 times: decode times add up the stts deltas, ctts offsets (signed in
// version 1) move the presentation times; samples past the tables have none.
TEST(Mp4AndMatroska, Mp4SampleTimes) {
    mp4_track t;
    for (int i = 0; i < 6; ++i) t.samples.push_back(frame(20 + i));
    t.times = cat({box("stts", cat({be(0, 4), be(2, 4), be(2, 4), be(1001, 4), be(3, 4), be(2002, 4)})),
                   box("ctts", cat({be(1u << 24, 4), be(2, 4), be(1, 4), be(0xFFFFFC18, 4),  // -1000
                                    be(4, 4), be(500, 4)}))});
    const reading r = read_memory(mp4_file({t}, true));
    EXPECT_EQ(r.info.time_num, 1u);
    EXPECT_EQ(r.info.time_den, 30000u);
    ASSERT_EQ(r.frames.size(), 6u);
    const int64_t pts[] = {-1000, 1001 + 500, 2002 + 500, 4004 + 500, 6006 + 500};
    const int64_t duration[] = {1001, 1001, 2002, 2002, 2002};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.frames[i].data, t.samples[i]) << i;
        EXPECT_EQ(r.frames[i].pts, pts[i]) << i;
        EXPECT_EQ(r.frames[i].duration, duration[i]) << i;
    }
    // stts covers five of the six samples.
    EXPECT_EQ(r.frames[5].data, t.samples[5]);
    EXPECT_FALSE(r.frames[5].pts.has_value());
    // A start by the sample table: the same frames and times.
    const bytes file = mp4_file({t}, true);  // byte_input reads it in place
    byte_input in(file);
    auto reader = mjtool::open_frames(in);
    EXPECT_EQ(reader->seek_to(3), 3u);
    frame_packet p;
    ASSERT_TRUE(reader->next(p));
    EXPECT_EQ(p.data, t.samples[3]);
    EXPECT_EQ(p.pts, pts[3]);
}

// Matroska times: the cluster's time plus the block's signed offset, in
// TimecodeScale units, laced frames a DefaultDuration apart, a BlockGroup's
// BlockDuration read after its Block; negative times stay negative.
TEST(Mp4AndMatroska, MatroskaBlockTimes) {
    auto at = [](bytes block, int16_t relative) {
        block[1] = static_cast<uint8_t>(static_cast<uint16_t>(relative) >> 8);
        block[2] = static_cast<uint8_t>(relative & 0xFF);
        return block;
    };
    const std::vector<bytes> f = {frame(1), frame(2), frame(3), frame(4), frame(5), frame(6), frame(7)};
    const bytes cluster1 = ebml(0x1F43B675, cat({
        ebml(0xE7, be(1000, 2)),
        ebml(0xA3, at(block_payload(1, {f[0]}), 0)),
        ebml(0xA3, at(block_payload(1, {f[1]}), -4)),
        ebml(0xA3, at(block_payload(1, {f[2], f[3], f[4]}, 1), 10)),
        ebml(0xA0, cat({ebml(0xA1, at(block_payload(1, {f[5]}), 200)), ebml(0x9B, {60})})),
    }));
    const bytes cluster2 = ebml(0x1F43B675, cat({ebml(0xE7, {0}), ebml(0xA3, at(block_payload(1, {f[6]}), -10))}));
    const bytes info = ebml(0x1549A966, ebml(0x2AD7B1, be(500000, 3)));  // 0.5 ms units
    const bytes file = cat({ebml(0x1A45DFA3, ebml(0x4282, text("matroska"))),
                            bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, info,
                            ebml(0x1654AE6B, track_entry(1, 1, "V_MJPEG")), cluster1, cluster2});
    const reading r = read_memory(file);
    EXPECT_EQ(r.info.time_num, 1u);
    EXPECT_EQ(r.info.time_den, 1000000000u);
    ASSERT_EQ(r.frames.size(), 7u);
    const int64_t ms = 1000000;
    const int64_t pts[] = {500 * ms, 498 * ms, 505 * ms, 545 * ms, 585 * ms, 600 * ms, -5 * ms};
    const int64_t duration[] = {40 * ms, 40 * ms, 40 * ms, 40 * ms, 40 * ms, 30 * ms, 40 * ms};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(r.frames[i].data, f[i]) << i;
        EXPECT_EQ(r.frames[i].pts, pts[i]) << i;
        EXPECT_EQ(r.frames[i].duration, duration[i]) << i;
    }
}

TEST(Mp4AndMatroska, OnlyTheVideoTracksFramesComeOut) {
    std::vector<bytes> frames;
    for (int i = 0; i < 7; ++i) frames.push_back(frame(20 + i, 48, 32, i % 2));
    mp4_track cover;
    cover.samples = {frame(40, 16, 16)};
    cover.enabled = false;
    mp4_track video;
    video.samples = frames;
    video.per_chunk = 2;
    mp4_track audio;
    audio.handler = "soun";
    audio.codec = "sowt";
    for (int i = 0; i < 5; ++i) audio.samples.push_back(false_start(300 + 17 * static_cast<size_t>(i)));

    bytes laced;
    append(laced, ebml(0xA3, block_payload(1, {frames[0], frames[1], frames[2]}, 1)));
    append(laced, ebml(0xA3, block_payload(2, {false_start(99), false_start(99)}, 2)));
    append(laced, ebml(0xA0, cat({ebml(0xA1, block_payload(1, {frames[3], frames[4]}, 3)), ebml(0x9B, {1})})));
    append(laced, ebml(0xA3, block_payload(1, {frames[5], frames[5]}, 2)));
    append(laced, ebml(0xA3, block_payload(1, {frames[6]})));
    const std::vector<bytes> laced_frames = {frames[0], frames[1], frames[2], frames[3], frames[4],
                                             frames[5], frames[5], frames[6]};
    // An attachment (cover art) and audio between clusters of unknown size.
    const bytes attachment = ebml(0x1941A469, ebml(0x61A7, cat({ebml(0x466E, text("cover.jpg")),
                                                                 ebml(0x465C, frame(41, 16, 16))})));
    bytes live;
    for (size_t i = 0; i < frames.size(); ++i) {
        bytes blocks = ebml(0xE7, {0});
        append(blocks, ebml(0xA3, block_payload(2, {false_start(200)})));
        append(blocks, ebml(0xA3, block_payload(1, {frames[i]})));
        append(live, ebml(0x1F43B675, blocks, true));
        if (i == 2) append(live, attachment);
    }
    struct track_case {
        const char* name;
        bytes data;
        std::vector<bytes> want;
    };
    const track_case cases[] = {
        {"MP4: cover track, interleaved audio, moov last", mp4_file({cover, audio, video}, false), frames},
        {"MP4: the same, moov first", mp4_file({video, audio, cover}, true), frames},
        {"MP4: only a cover", mp4_file({audio, cover}, true), cover.samples},
        {"Matroska: laced blocks of both tracks", matroska_with("V_MJPEG", ebml(0x1F43B675, laced)), laced_frames},
        {"Matroska: attachment, audio, clusters of unknown size", matroska_with("V_MJPEG", live), frames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const reading r = read_memory(c.data);
        ASSERT_EQ(r.frames.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(r.frames[i].data, c.want[i]) << i;
            EXPECT_FALSE(r.frames[i].truncated) << i;
            // Offsets point at the frame in the file.
            ASSERT_LE(r.frames[i].offset + c.want[i].size(), c.data.size());
            EXPECT_TRUE(std::equal(c.want[i].begin(), c.want[i].end(),
                                   c.data.begin() + static_cast<ptrdiff_t>(r.frames[i].offset)));
        }
        EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    }
}

// A start counts the frames before it from the blocks' headers: laced
// blocks of every kind, empty laced frames (no frames), another track's
// blocks, a BlockGroup, a block whose lace sizes do not fit (no frames, one
// warning), a cluster of unknown size, and a block the input cuts short
// or a second stream joined on.
// From a memory block and from a file (which seeks), seek_to reaches the
// frame itself, and the frames, times, warnings and skipped bytes from
// there are those of a reading from the start.
TEST(Mp4AndMatroska, MatroskaStartPassesBlocksByTheirHeaders) {
    std::vector<bytes> f;
    for (int i = 0; i < 9; ++i) f.push_back(frame(60 + i));
    bytes first = ebml(0xE7, {0});
    append(first, ebml(0xA3, block_payload(1, {f[0], f[1], f[2]}, 1)));
    append(first, ebml(0xA3, block_payload(2, {false_start(99), false_start(99)}, 2)));
    append(first, ebml(0xA0, cat({ebml(0xA1, block_payload(1, {f[3], {}, f[4]}, 3)), ebml(0x9B, {1})})));
    append(first, ebml(0xA3, block_payload(1, {payload(3, 1), payload(4, 2)}, 2)));  // 7 bytes in 2 parts
    append(first, ebml(0xA3, block_payload(1, {f[5], f[5]}, 2)));
    bytes second = ebml(0xE7, {1});
    append(second, ebml(0xA3, block_payload(1, {{}, f[6]}, 1)));
    append(second, ebml(0xA3, block_payload(1, {f[7]})));
    append(second, ebml(0xA3, block_payload(1, {f[8]})));
    const bytes whole = matroska_with("V_MJPEG", cat({ebml(0x1F43B675, first), ebml(0x1F43B675, second, true)}));
    // A second stream joined on ends the reading, also after a start past the end.
    const bytes joined = cat({whole, matroska("V_MJPEG", {f[0]})});
    temp_dir t;
    for (const bool cut : {false, true}) {
        const bytes data = cut ? bytes(whole.begin(), whole.end() - static_cast<ptrdiff_t>(f[8].size() / 2)) : joined;
        SCOPED_TRACE(cut ? "cut" : "whole");
        const std::string path = t.path("m.mkv");
        write_file(path, data);
        const reading all = read_memory(data);
        ASSERT_EQ(all.frames.size(), 10u);  // f[5] twice
        ASSERT_EQ(all.warnings.size(), cut ? 2u : 1u);
        for (uint64_t want = 0; want <= all.frames.size() + 1; ++want) {
            for (const bool from_file : {false, true}) {
                SCOPED_TRACE(testing::Message() << "start " << want << (from_file ? ", file" : ", memory"));
                std::unique_ptr<byte_input> in = from_file ? byte_input::open(path) : std::make_unique<byte_input>(data);
                auto reader = mjtool::open_frames(*in);
                const uint64_t at = reader->seek_to(want);
                EXPECT_EQ(at, std::min<uint64_t>(want, all.frames.size()));
                frame_packet p;
                uint64_t n = at;
                for (; reader->next(p); ++n) {
                    ASSERT_LT(n, all.frames.size());
                    EXPECT_EQ(p.data, all.frames[n].data) << n;
                    EXPECT_EQ(p.offset, all.frames[n].offset) << n;
                    EXPECT_EQ(p.pts, all.frames[n].pts) << n;
                    EXPECT_EQ(p.duration, all.frames[n].duration) << n;
                    EXPECT_EQ(p.truncated, all.frames[n].truncated) << n;
                }
                EXPECT_EQ(n, all.frames.size());
                EXPECT_FALSE(reader->next(p));
                EXPECT_EQ(reader->take_warnings(), all.warnings);
                EXPECT_EQ(reader->skipped_bytes(), all.skipped);
            }
        }
    }
}

// The bytes this process has read so far (Linux), to tell skipping from reading.
std::optional<uint64_t> bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        if (!(io >> value)) break;
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// A start near the end of a file seeks over the payloads: it reads a small
// part of the file, and lands on the frame a full reading gives there.
TEST(Mp4AndMatroska, MatroskaStartOnAFileSkipsThePayloads) {
    if (!bytes_read_so_far()) GTEST_SKIP() << "no /proc/self/io";
    bytes blocks = ebml(0xE7, {0});
    for (int i = 0; i < 400; ++i) append(blocks, ebml(0xA3, block_payload(1, {payload(10000, static_cast<uint8_t>(i))})));
    const bytes file = matroska_with("V_MJPEG", ebml(0x1F43B675, blocks));
    temp_dir t;
    write_file(t.path("big.mkv"), file);
    const auto in = byte_input::open(t.path("big.mkv"));
    auto reader = mjtool::open_frames(*in);
    const uint64_t before = *bytes_read_so_far();
    EXPECT_EQ(reader->seek_to(399), 399u);
    frame_packet p;
    ASSERT_TRUE(reader->next(p));
    EXPECT_LT(*bytes_read_so_far() - before, file.size() / 8);
    EXPECT_EQ(p.data, payload(10000, static_cast<uint8_t>(399)));
    EXPECT_FALSE(reader->next(p));
}

// A cut file keeps its whole frames and marks the cut one; hostile tables
// and lace sizes cost no more than the input is worth.
TEST(Mp4AndMatroska, TruncationAndHostileTablesAreBounded) {
    const std::vector<bytes> frames = {frame(50), frame(51), frame(52)};
    const bytes whole = mp4("jpeg", frames, true);
    const size_t cut_at = whole.size() - frames[2].size() / 2;
    const reading cut = read_memory(bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut_at)));
    ASSERT_EQ(cut.frames.size(), 3u);
    EXPECT_EQ(cut.frames[1].data, frames[1]);
    EXPECT_TRUE(cut.frames[2].truncated);
    EXPECT_EQ(cut.frames[2].declared, frames[2].size());
    const reading cut_mkv = [&] {
        const bytes m = matroska("V_MJPEG", frames);
        return read_memory(bytes(m.begin(), m.end() - 10));
    }();
    ASSERT_EQ(cut_mkv.frames.size(), 3u);
    EXPECT_TRUE(cut_mkv.frames[2].truncated);
    EXPECT_FALSE(cut_mkv.warnings.empty());

    // Sample tables that claim four billion samples of one byte in chunks
    // that all start at 0, or sizes and offsets past the end of a tiny file.
    auto stbl_file = [](const bytes& stsz, const bytes& stsc, const bytes& stco) {
        bytes entry(78, 0);
        const bytes stsd = box("stsd", cat({be(0, 4), be(1, 4), box("jpeg", entry)}));
        const bytes hdlr = box("hdlr", cat({be(0, 8), text("vide"), bytes(13, 0)}));
        const bytes moov = box("moov", box("trak", box("mdia", cat({hdlr,
            box("minf", box("stbl", cat({stsd, box("stsz", stsz), box("stsc", stsc), box("stco", stco)})))}))));
        return cat({moov, box("mdat", payload(5000, 1))});
    };
    bytes zero_chunks = cat({be(0, 4), be(2000, 4)});
    for (int i = 0; i < 2000; ++i) append(zero_chunks, be(0, 4));
    bytes far_chunks = cat({be(0, 4), be(3, 4), be(100, 4), be(0xFFFFFFF0u, 4), be(200, 4)});
    const bytes all_in_one = cat({be(0, 4), be(1, 4), be(1, 4), be(0xFFFFFFFFu, 4), be(1, 4)});
    struct hostile_case {
        const char* name;
        bytes data;
    };
    const hostile_case cases[] = {
        {"4e9 one-byte samples, 2000 chunks at 0",
         stbl_file(cat({be(0, 4), be(1, 4), be(0xFFFFFFFFu, 4)}), all_in_one, zero_chunks)},
        {"a size table shorter than its count",
         stbl_file(cat({be(0, 4), be(0, 4), be(0xFFFFFFFFu, 4), be(10, 4)}), all_in_one, zero_chunks)},
        {"huge samples and a chunk past the end",
         stbl_file(cat({be(0, 4), be(0xFFFFFF00u, 4), be(3, 4)}), all_in_one, far_chunks)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const reading r = read_memory(c.data);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        uint64_t total = 0;
        for (const auto& f : r.frames) total += f.data.size();
        EXPECT_LE(total, c.data.size());
        EXPECT_LE(r.frames.size(), c.data.size());
    }

    // Lace sizes that do not fit their block: the block is passed over with
    // a note, and the frames around it stand.
    bytes bad = {0x81, 0, 0, 0x82, 2, 0xFF, 0xFF, 0xFF, 0xFF, 3};  // Xiph sizes beyond the block
    append(bad, payload(20, 1));
    const bytes body = ebml(0x1F43B675, cat({ebml(0xA3, block_payload(1, {frames[0]})), ebml(0xA3, bad),
                                             ebml(0xA3, block_payload(1, {frames[1]}))}));
    const reading r = read_memory(matroska_with("V_MJPEG", body));
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[1].data, frames[1]);
    EXPECT_EQ(r.warnings.size(), 1u);
}

// Reads `data` through a pipe fed by another thread; `refusal` gets the
// input_error's message, if any.
reading read_pipe(const bytes& data, std::string& refusal) {
    // A refusal closes the pipe under the writer: EPIPE, not the signal.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) {
        refusal = "pipe failed";
        return {};
    }
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fds[1], data.data() + done, std::min<size_t>(data.size() - done, 7919));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    reading r;
    {
        byte_input in(fds[0], true);
        try {
            r = read_all(in);
        } catch (const mjtool::input_error& e) {
            refusal = e.what();
        }
    }
    writer.join();
    return r;
}

std::string pipe_refusal(const bytes& data) {
    std::string refusal;
    read_pipe(data, refusal);
    return refusal;
}

// A WAV of 16-bit stereo PCM whose samples read FF D8 FF again and again.
bytes false_start_wav(size_t n) {
    const bytes data = false_start(n);
    bytes fmt = cat({bytes{1, 0, 2, 0}, le32(48000), le32(48000 * 4), bytes{4, 0, 16, 0}});
    return riff("WAVE", cat({chunk("fmt ", fmt), chunk("data", data)}));
}

std::vector<bytes> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<bytes> out;
    for (const auto& n : names) out.push_back(read_file(n));
    return out;
}

// Files FFmpeg wrote (and one laced file it reads): the reader gives
// exactly the packets of `ffmpeg -map 0:v:0 -c copy`, byte for byte, and
// the tool decodes them as it decodes FFmpeg's extracted stream.
TEST(Mp4AndMatroska, FfmpegFilesGiveTheFramesFfmpegExtracts) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (Debian: apt-get install ffmpeg)";
    temp_dir t;
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string video = "-f lavfi -i testsrc2=size=96x64:rate=25 ";
    write_file(t.path("noise.wav"), false_start_wav(48000 * 4 * 2));
    ASSERT_EQ(run_shell(ff + "-f lavfi -i testsrc=size=40x24 -frames:v 1 " + quote(t.path("cover.jpg"))).status, 0);
    std::vector<bytes> laced_frames;
    bytes laced_blocks = ebml(0xE7, {0});
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k) laced_frames.push_back(frame(60 + 3 * i + k));
        const std::vector<bytes> three(laced_frames.end() - 3, laced_frames.end());
        append(laced_blocks, ebml(0xA3, block_payload(1, three, i % 2 == 0 ? 1 : 3)));
        append(laced_blocks, ebml(0xA3, block_payload(2, {false_start(400), false_start(400)}, 2)));
    }
    write_file(t.path("laced.mkv"), matroska_with("V_MJPEG", ebml(0x1F43B675, laced_blocks)));
    const std::string audio = "-i " + quote(t.path("noise.wav")) + " -t 2 -c:v mjpeg -c:a copy ";
    const std::string cover = "-i " + quote(t.path("cover.jpg")) + " -map 0:v -map 1:v -t 2 -c:v mjpeg -c:v:1 copy ";
    const struct {
        const char* file;
        std::string args;  // empty: written above
    } cases[] = {
        {"audio.mkv", video + audio},
        {"audio.mov", video + audio},
        {"attachment.mkv", video + "-t 2 -c:v mjpeg -attach " + quote(t.path("cover.jpg")) +
                               " -metadata:s:t mimetype=image/jpeg "},
        {"cover.mp4", video + cover + "-disposition:v:1 attached_pic "},
        {"cover.mkv", video + cover + "-disposition:v:1 attached_pic "},
        {"fragments.mp4", video + "-f lavfi -i sine -t 2 -c:v mjpeg -c:a aac -movflags frag_keyframe+empty_moov "},
        {"fragments.mov", video + audio + "-movflags frag_keyframe+empty_moov "},
        {"laced.mkv", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = t.path(c.file);
        if (!c.args.empty()) {
            const run_result enc = run_shell(ff + c.args + quote(in));
            ASSERT_EQ(enc.status, 0) << enc.err;
        }
        const std::string dir = t.path(std::string(c.file) + ".frames");
        std::filesystem::create_directory(dir);
        const run_result x = run_shell(ff + "-i " + quote(in) + " -map 0:v:0 -c copy -f image2 " +
                                       quote(dir + "/%05d.jpg") + " && " + ff + "-i " + quote(in) +
                                       " -map 0:v:0 -c copy -f mjpeg " + quote(in + ".mjpg"));
        ASSERT_EQ(x.status, 0) << x.err;
        const std::vector<bytes> want = files_in(dir);
        ASSERT_GE(want.size(), 2u);

        auto file = byte_input::open(in);
        const reading r = read_all(*file);
        ASSERT_EQ(r.frames.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.frames[i].data, want[i]) << i;
        // Through a pipe: the same frames, or (moov after the media) the refusal.
        std::string refused;
        const reading p = read_pipe(read_file(in), refused);
        if (refused.empty()) {
            ASSERT_EQ(p.frames.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p.frames[i].data, want[i]) << i;
        } else {
            EXPECT_NE(refused.find("read the file directly"), std::string::npos) << refused;
            EXPECT_NE(in.find(".m"), std::string::npos);  // MP4 or QuickTime only
            EXPECT_EQ(in.find("fragments"), std::string::npos);
        }
        if (std::string(c.file) == "laced.mkv") {
            EXPECT_EQ(want, laced_frames);
        }

        if (tool_path.empty()) continue;
        const run_result ours = run_shell(quote(tool_path) + " decode -q " + quote(in) + " -o " + quote(in + ".y4m"));
        const run_result ref = run_shell(quote(tool_path) + " decode -q " + quote(in + ".mjpg") + " -o " +
                                         quote(in + ".ref.y4m"));
        ASSERT_EQ(ours.status, 0) << ours.err;
        ASSERT_EQ(ref.status, 0) << ref.err;
        const y4m_file a = parse_y4m(read_file(in + ".y4m")), b = parse_y4m(read_file(in + ".ref.y4m"));
        EXPECT_EQ(a.frames.size(), want.size());
        EXPECT_TRUE(a.frames == b.frames);
    }
}

// On a pipe, a moov after the media data is out of reach: refused with the
// way out, not guessed at. With the moov first, a pipe reads like a file.
TEST(Mp4AndMatroska, MoovAfterTheMediaOnAPipeIsRefused) {
    const std::vector<bytes> frames = {frame(4), frame(5)};
    const std::string says = pipe_refusal(mp4("jpeg", frames, false));
    EXPECT_NE(says.find("read the file directly"), std::string::npos) << says;
    EXPECT_EQ(pipe_refusal(mp4("jpeg", frames, true)), "");
    bytes no_moov = box("ftyp", text("isom"));
    append(no_moov, box("mdat", frames[0]));
    EXPECT_NE(refusal(no_moov).find("without a movie header"), std::string::npos) << refusal(no_moov);
}

}  // namespace
