// SPDX-License-Identifier: BSD-2-Clause
// The ordered decoder's promises that its front ends build on: a frame is
// handed out while the reader still waits for the next one, the reader's
// failure comes after every frame read before it, a stop ends a read that
// waits on a silent input, and a job's bytes lowered by its decoding make
// room at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mjmedia/ordered_decoder.h"

namespace {

using namespace std::chrono_literals;
using mjmedia::frame_job;
using mjmedia::ordered_decoder;
using mjmedia::ordered_options;
using mjmedia::take_status;

struct numbered final : frame_job {
    int n = 0;
    bool decoded = false;
};

// A gate the reader waits at, as it waits on a silent pipe.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // False when `abandoned` ended the wait first.
    bool wait(const std::atomic<bool>& abandoned) {
        std::unique_lock lock(m);
        while (!open && !abandoned) cv.wait_for(lock, 10ms);
        return open;
    }
};

ordered_options options(unsigned threads) {
    ordered_options o;
    o.threads = threads;
    o.decode = [](frame_job& j) { static_cast<numbered&>(j).decoded = true; };
    return o;
}

int number_of(const std::unique_ptr<frame_job>& j) { return static_cast<const numbered&>(*j).n; }

TEST(OrderedDecoder, FrameLeavesWhileTheReaderWaitsForTheNext) {
    for (unsigned threads : {1u, 8u}) {
        gate second;
        std::atomic<bool> abandoned{false};
        int read = 0;
        ordered_options o = options(threads);
        o.abandon = [&] { abandoned = true; };
        ordered_decoder d(o, [&]() -> std::unique_ptr<frame_job> {
            if (read == 1 && !second.wait(abandoned)) return nullptr;
            if (read == 3) return nullptr;
            auto j = std::make_unique<numbered>();
            j->n = read++;
            return j;
        });
        std::unique_ptr<frame_job> j;
        // The window is far from full, and the input silent: frame 0 comes anyway.
        ASSERT_EQ(d.take(j, 5s), take_status::frame) << threads;
        EXPECT_EQ(number_of(j), 0);
        EXPECT_TRUE(static_cast<numbered&>(*j).decoded);
        second.release();
        ASSERT_EQ(d.take(j), take_status::frame);
        EXPECT_EQ(number_of(j), 1);
        ASSERT_EQ(d.take(j), take_status::frame);
        EXPECT_EQ(number_of(j), 2);
        EXPECT_EQ(d.take(j), take_status::end);
    }
}

TEST(OrderedDecoder, ReadFailureComesAfterTheFramesReadBeforeIt) {
    int read = 0;
    ordered_decoder d(options(4), [&]() -> std::unique_ptr<frame_job> {
        if (read == 5) throw std::runtime_error("cut");
        auto j = std::make_unique<numbered>();
        j->n = read++;
        return j;
    });
    std::unique_ptr<frame_job> j;
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(d.take(j), take_status::frame);
        EXPECT_EQ(number_of(j), n);
    }
    EXPECT_THROW(d.take(j), std::runtime_error);
}

TEST(OrderedDecoder, StopEndsAReadWaitingOnASilentInput) {
    gate never;
    std::atomic<bool> abandoned{false};
    ordered_options o = options(2);
    o.abandon = [&] { abandoned = true; };
    int read = 0;
    auto d = std::make_unique<ordered_decoder>(o, [&]() -> std::unique_ptr<frame_job> {
        if (read == 1) {
            never.wait(abandoned);
            return nullptr;
        }
        auto j = std::make_unique<numbered>();
        j->n = read++;
        return j;
    });
    std::unique_ptr<frame_job> j;
    ASSERT_EQ(d->take(j), take_status::frame);
    EXPECT_EQ(d->take(j, 50ms), take_status::timeout);
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();  // joins the reading thread
    EXPECT_TRUE(abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(OrderedDecoder, BytesLoweredByDecodingMakeRoom) {
    // Each frame claims half the budget until decoded, then holds 10 bytes:
    // the window then holds several, not two at a time.
    std::atomic<int> most_in_flight{0}, in_flight{0};
    ordered_options o = options(4);
    o.max_bytes = 100;
    o.decode = [&](frame_job& j) {
        j.bytes = 10;
        static_cast<numbered&>(j).decoded = true;
    };
    int read = 0;
    ordered_decoder d(o, [&]() -> std::unique_ptr<frame_job> {
        if (read == 64) return nullptr;
        auto j = std::make_unique<numbered>();
        j->n = read++;
        j->bytes = 50;
        const int now = ++in_flight;
        most_in_flight = std::max(most_in_flight.load(), now);
        return j;
    });
    std::unique_ptr<frame_job> j;
    for (int n = 0; n < 64; ++n) {
        ASSERT_EQ(d.take(j), take_status::frame);
        if (n == 0) std::this_thread::sleep_for(50ms);  // let the window fill
        --in_flight;
    }
    EXPECT_EQ(d.take(j), take_status::end);
    EXPECT_LE(d.peak_bytes(), 100u);
    EXPECT_GT(most_in_flight.load(), 3);  // without the lowering: two, and one read waiting
}

}  // namespace
