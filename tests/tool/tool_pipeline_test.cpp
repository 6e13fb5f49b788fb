// SPDX-License-Identifier: BSD-2-Clause
// The threaded decoding pipeline with a stand-in decoder: output order,
// the bounds on frames in flight (count and bytes), failure handling with
// and without keep_going, frame selection, oversized frames, exceptions on
// worker threads and stopping the input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "pipeline.h"

namespace {

using namespace mjtool;

// Frames whose one data byte says how the stand-in decoder treats them.
enum : uint8_t { good = 0, fails = 1, bigger = 2, empty_chunk = 3, throws = 4 };

class fake_reader final : public frame_reader {
public:
    fake_reader(std::vector<uint8_t> kinds, std::atomic<uint64_t>& read)
        : kinds_(std::move(kinds)), read_(read) {}
    bool next(frame_packet& out) override {
        if (at_ == kinds_.size()) return false;
        out = frame_packet{};
        out.data = {kinds_[at_], static_cast<uint8_t>(at_)};
        out.offset = 1000 + at_ * 10;
        out.repeat = kinds_[at_] == empty_chunk;
        ++at_;
        ++read_;
        return true;
    }

private:
    std::vector<uint8_t> kinds_;
    size_t at_ = 0;
    std::atomic<uint64_t>& read_;
};

// Records what it is given: the first luma byte identifies the frame.
class recording_writer final : public frame_writer {
public:
    recording_writer(bool fixed, const std::atomic<uint64_t>& read, unsigned threads)
        : fixed_(fixed), read_(read), threads_(threads) {}
    void write(const picture& p, uint64_t index) override {
        // Read but not yet written: the frames in flight, plus this one.
        max_ahead = std::max(max_ahead, read_.load() - written.size());
        written.push_back({index, p.planes[0], p.width});
        (void)threads_;
    }
    void finish() override {}
    bool fixed_geometry() const override { return fixed_; }
    std::pair<int32_t, int32_t> output_size(const picture& p) const override {
        return {p.width, p.height};
    }

    struct entry {
        uint64_t index;
        uint8_t tag;  // first luma byte: 1 + source frame number, 128 grey
        int32_t width;
        bool operator==(const entry&) const = default;
    };
    std::vector<entry> written;
    uint64_t max_ahead = 0;

private:
    bool fixed_;
    const std::atomic<uint64_t>& read_;
    unsigned threads_;
};

decode_outcome fake_decode(const frame_packet& p) {
    // Uneven work, so that later frames often finish before earlier ones.
    std::this_thread::sleep_for(std::chrono::microseconds((p.data[1] * 7919) % 1500));
    if (p.data[0] == throws) throw std::bad_alloc();
    decode_outcome out;
    if (p.data[0] == fails) {
        out.result = 5;
        out.message = "DEC_ERR_STREAM";
        return out;
    }
    const int32_t w = p.data[0] == bigger ? 32 : 16;
    out.result = 0;
    out.pic.width = out.pic.aligned_width = w;
    out.pic.height = out.pic.aligned_height = 16;
    out.pic.planes.assign(static_cast<size_t>(w) * 16 * 3 / 2, static_cast<uint8_t>(p.data[1] + 1));
    return out;
}

struct run {
    pipeline_stats stats;
    std::vector<recording_writer::entry> written;
    uint64_t max_ahead;
};

run run_with(const std::vector<uint8_t>& kinds, pipeline_options o, bool fixed = true) {
    std::atomic<uint64_t> read{0};
    fake_reader reader(kinds, read);
    recording_writer writer(fixed, read, o.threads);
    run r;
    r.stats = run_pipeline(reader, writer, o, fake_decode);
    r.written = writer.written;
    r.max_ahead = writer.max_ahead;
    return r;
}

TEST(ToolPipeline, OutputKeepsInputOrderWithBoundedFramesInFlight) {
    const std::vector<uint8_t> kinds(200, good);
    for (unsigned threads : {1u, 3u, 8u}) {
        pipeline_options o;
        o.threads = threads;
        const run r = run_with(kinds, o);
        ASSERT_EQ(r.written.size(), kinds.size()) << threads;
        for (size_t i = 0; i < kinds.size(); ++i) {
            ASSERT_EQ(r.written[i].index, i) << threads;
            ASSERT_EQ(r.written[i].tag, static_cast<uint8_t>(i + 1)) << threads;
        }
        EXPECT_LE(r.max_ahead, 2u * threads) << threads;
        EXPECT_EQ(r.stats.failed, 0u);
        EXPECT_FALSE(r.stats.stopped);
    }
}

TEST(ToolPipeline, FailureStopsTheRunWithoutKeepGoing) {
    for (unsigned threads : {1u, 8u}) {
        pipeline_options o;
        o.threads = threads;
        const run r = run_with({good, good, fails, good, good}, o);
        EXPECT_TRUE(r.stats.stopped);
        ASSERT_EQ(r.written.size(), 2u);
        ASSERT_TRUE(r.stats.first_failure.has_value());
        EXPECT_EQ(r.stats.first_failure->index, 2u);
        EXPECT_EQ(r.stats.first_failure->offset, 1020u);
        EXPECT_EQ(r.stats.first_failure->message, "DEC_ERR_STREAM");
    }
}

TEST(ToolPipeline, KeepGoingRepeatsTheLastGoodPictureOrGrey) {
    using entry = recording_writer::entry;
    for (unsigned threads : {1u, 8u}) {
        pipeline_options o;
        o.threads = threads;
        o.keep_going = true;
        // Failures before the first good frame become grey of its size; an
        // empty AVI chunk repeats without counting as a failure; a frame of
        // another size cannot go into a fixed-size stream.
        const run r = run_with({fails, empty_chunk, good, fails, good, bigger, empty_chunk}, o);
        const std::vector<entry> expect = {{0, 128, 16}, {1, 128, 16}, {2, 3, 16}, {3, 3, 16},
                                           {4, 5, 16},   {5, 5, 16},   {6, 5, 16}};
        EXPECT_EQ(r.written, expect) << threads;
        EXPECT_EQ(r.stats.failed, 3u);
        EXPECT_EQ(r.stats.repeated, 2u);
        EXPECT_EQ(r.stats.first_failure->index, 0u);
        EXPECT_FALSE(r.stats.stopped);
        EXPECT_EQ(r.stats.width, 16);
    }
    // PNG files may change size from one frame to the next.
    pipeline_options o;
    o.keep_going = true;
    const run r = run_with({good, bigger}, o, false);
    ASSERT_EQ(r.written.size(), 2u);
    EXPECT_EQ(r.written[1].width, 32);
    EXPECT_EQ(r.stats.failed, 0u);
}

TEST(ToolPipeline, StartAndFrameCountSelectFrames) {
    pipeline_options o;
    o.threads = 4;
    o.start = 3;
    o.max_frames = 4;
    const run r = run_with(std::vector<uint8_t>(20, good), o);
    ASSERT_EQ(r.written.size(), 4u);
    EXPECT_EQ(r.written.front().index, 3u);
    EXPECT_EQ(r.written.back().index, 6u);
    EXPECT_EQ(r.stats.taken, 4u);
    // Past the end: nothing, and no failure.
    o.start = 30;
    const run none = run_with(std::vector<uint8_t>(20, good), o);
    EXPECT_TRUE(none.written.empty());
    EXPECT_FALSE(none.stats.first_failure.has_value());
}

// Claims as the library would report them: the picture's bytes, with frame
// 3 of every 8 eight times larger.
output_claim fake_claim(const frame_packet& p) {
    return {p.data[1] % 8 == 3 ? 8000u : 1000u, 16, 16};
}

TEST(ToolPipeline, BytesInFlightStayWithinTheBudget) {
    // Measured from outside: a picture's bytes count from the start of its
    // decoding, where the real decoder allocates, to its write.
    std::mutex m;
    uint64_t live = 0, peak = 0;
    auto allocating_decode = [&](const frame_packet& p) {
        {
            std::lock_guard lock(m);
            live += fake_claim(p).bytes;
            peak = std::max(peak, live);
        }
        return fake_decode(p);
    };
    struct releasing_writer final : frame_writer {
        std::function<void(uint64_t)> release;
        uint64_t count = 0;
        void write(const picture& p, uint64_t index) override {
            EXPECT_EQ(p.planes[0], static_cast<uint8_t>(index + 1));
            frame_packet same;
            same.data = {good, static_cast<uint8_t>(index)};
            release(fake_claim(same).bytes);
            ++count;
        }
        void finish() override {}
        bool fixed_geometry() const override { return false; }
        std::pair<int32_t, int32_t> output_size(const picture& p) const override {
            return {p.width, p.height};
        }
    };
    for (uint64_t budget : {uint64_t{1}, uint64_t{3500}, uint64_t{20000}}) {
        live = peak = 0;
        std::atomic<uint64_t> read{0};
        fake_reader reader(std::vector<uint8_t>(64, good), read);
        releasing_writer writer;
        writer.release = [&](uint64_t bytes) {
            std::lock_guard lock(m);
            live -= bytes;
        };
        pipeline_options o;
        o.threads = 8;
        o.memory_budget = budget;
        o.claim = fake_claim;
        const pipeline_stats s = run_pipeline(reader, writer, o, allocating_decode);
        EXPECT_EQ(writer.count, 64u);
        // Over the budget only when a single frame is larger than all of it.
        EXPECT_LE(peak, std::max<uint64_t>(budget, 8000)) << budget;
        EXPECT_LE(s.peak_bytes_in_flight, std::max<uint64_t>(budget, 8002)) << budget;
        if (budget == 20000) {
            EXPECT_GT(peak, 8000u);  // the budget is used, not one frame at a time
        }
    }
}

// PNG output is compressed on the decoding threads and held until its turn:
// its worst case counts with the planes while it is made, and what it came
// to once made.
TEST(ToolPipeline, OutputEncodedAheadCountsAgainstTheBudget) {
    struct encoding_writer final : frame_writer {
        std::mutex* m = nullptr;
        uint64_t* live = nullptr;
        uint64_t count = 0;
        void write(const picture& p, uint64_t) override {
            std::lock_guard lock(*m);
            *live -= p.planes.size() + 3000;
            ++count;
        }
        void finish() override {}
        bool fixed_geometry() const override { return false; }
        std::pair<int32_t, int32_t> output_size(const picture& p) const override {
            return {p.width, p.height};
        }
        uint64_t encoded_claim(uint64_t plane_bytes) const override { return 3 * plane_bytes; }
    };
    std::mutex m;
    uint64_t live = 0, peak = 0;
    encoding_writer writer;
    writer.m = &m;
    writer.live = &live;
    auto encoding_decode = [&](const frame_packet& p) {
        decode_outcome out = fake_decode(p);  // 384 bytes of planes
        std::lock_guard lock(m);
        live += out.pic.planes.size() + 3000;  // as if encoded to its worst case
        peak = std::max(peak, live);
        return out;
    };
    std::atomic<uint64_t> read{0};
    fake_reader reader(std::vector<uint8_t>(64, good), read);
    pipeline_options o;
    o.threads = 8;
    o.memory_budget = 9000;  // 8 frames of planes, 2 with their output
    o.claim = [](const frame_packet&) { return output_claim{1000, 16, 16}; };
    const pipeline_stats s = run_pipeline(reader, writer, o, encoding_decode);
    EXPECT_EQ(writer.count, 64u);
    EXPECT_LE(s.peak_bytes_in_flight, 9000u);
    EXPECT_LE(peak, 2 * 3384u);
}

TEST(ToolPipeline, OversizedFrameFailsWithoutDecoding) {
    std::atomic<bool> oversized_decoded{false};
    auto watching_decode = [&](const frame_packet& p) {
        if (p.data[1] == 3) oversized_decoded = true;
        return fake_decode(p);
    };
    for (bool keep_going : {false, true}) {
        std::atomic<uint64_t> read{0};
        fake_reader reader(std::vector<uint8_t>(6, good), read);
        recording_writer writer(true, read, 4);
        pipeline_options o;
        o.threads = 4;
        o.keep_going = keep_going;
        o.claim = fake_claim;
        o.max_picture_bytes = 4000;  // frame 3 claims 8000
        const pipeline_stats s = run_pipeline(reader, writer, o, watching_decode);
        ASSERT_TRUE(s.first_failure.has_value());
        EXPECT_EQ(s.first_failure->index, 3u);
        EXPECT_NE(s.first_failure->message.find("16x16 picture, an output buffer of 8000 bytes, "
                                                "over the limit of 4000 bytes"),
                  std::string::npos)
            << s.first_failure->message;
        EXPECT_EQ(s.stopped, !keep_going);
        EXPECT_EQ(writer.written.size(), keep_going ? 6u : 3u);
        EXPECT_FALSE(oversized_decoded.load());
    }
}

TEST(ToolPipeline, ExceptionOnAWorkerReachesTheCaller) {
    for (unsigned threads : {1u, 8u}) {
        std::atomic<uint64_t> read{0};
        fake_reader reader({good, good, good, throws, good, good, good}, read);
        recording_writer writer(true, read, threads);
        pipeline_options o;
        o.threads = threads;
        EXPECT_THROW(run_pipeline(reader, writer, o, fake_decode), std::bad_alloc) << threads;
        EXPECT_EQ(writer.written.size(), 3u) << threads;  // the frames before it are out
    }
}

TEST(ToolPipeline, StopRequestEndsTheInputAndWritesEveryFrameRead) {
    for (unsigned threads : {1u, 8u}) {
        std::atomic<uint64_t> read{0};
        fake_reader reader(std::vector<uint8_t>(100, good), read);
        recording_writer writer(true, read, threads);
        std::atomic<bool> stop{false};
        struct stopping_writer final : frame_writer {
            recording_writer& inner;
            std::atomic<bool>& stop;
            stopping_writer(recording_writer& w, std::atomic<bool>& s) : inner(w), stop(s) {}
            void write(const picture& p, uint64_t index) override {
                inner.write(p, index);
                if (inner.written.size() == 5) stop = true;
            }
            void finish() override {}
            bool fixed_geometry() const override { return true; }
            std::pair<int32_t, int32_t> output_size(const picture& p) const override {
                return inner.output_size(p);
            }
        } stopping(writer, stop);
        pipeline_options o;
        o.threads = threads;
        o.should_stop = [&stop] { return stop.load(); };
        const pipeline_stats s = run_pipeline(reader, stopping, o, fake_decode);
        EXPECT_TRUE(s.interrupted);
        // Nothing read is lost, and reading ended within one window.
        EXPECT_EQ(s.written, read.load()) << threads;
        EXPECT_EQ(writer.written.size(), s.written);
        EXPECT_GE(s.written, 5u);
        EXPECT_LE(s.written, 5u + 2u * threads) << threads;
    }
}

}  // namespace
