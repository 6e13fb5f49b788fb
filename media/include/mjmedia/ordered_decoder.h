// SPDX-License-Identifier: BSD-2-Clause
// Frames decoded on several threads and handed out in input order, live: a
// frame leaves as soon as it and every frame before it are decoded. Reading
// runs on a thread of its own, so the window of frames in flight fills only
// while frames wait on the decoders, never while the input is silent.
//
// Three kinds of thread: the feeder calls the front end's `read` and submits
// what it returns, the workers call `decode` on one job each, and the
// caller takes finished jobs in order. Feeder and workers start with every
// signal blocked, so a signal handler only ever runs on the caller's
// threads (the tool's main thread, Python's interpreter).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mjmedia {

// What a front end submits; it derives its own job from this one.
struct frame_job {
    virtual ~frame_job() = default;
    // Counted against max_bytes from submission to release: the compressed
    // bytes plus everything the frame will hold once decoded (its planes,
    // and output encoded ahead such as PNG or RGB). `decode` may lower it
    // to what the frame holds once done (a claim made for the worst case).
    uint64_t bytes = 0;
    // False: passes through in order without a worker (a repeat, a frame
    // refused before decoding).
    bool decode = true;
    // Thrown by `decode`, for the caller to rethrow at the frame's turn.
    std::exception_ptr error;
};

struct ordered_options {
    unsigned threads = 1;
    // Frames in flight, read and not yet released; 0: two per thread, so
    // every worker stays busy while the caller writes the oldest one.
    size_t max_frames = 0;
    // Bytes in flight; one frame always goes through, whatever its size.
    uint64_t max_bytes = UINT64_MAX;
    // Runs on a worker; must be thread-safe. Exceptions land in job.error.
    std::function<void(frame_job&)> decode;
    // Asked by the feeder before each read: true ends the input there. The
    // frames already read are still decoded and handed out.
    std::function<bool()> should_stop;
    // Called by stop() before it waits for the feeder: makes a read that
    // waits on a silent input give up (the read then returns or throws).
    std::function<void()> abandon;
};

// The next frame from the input, or null at its end. An exception ends the
// input too; take() rethrows it after every frame read before it.
using frame_read = std::function<std::unique_ptr<frame_job>()>;

enum class take_status { frame, end, timeout };

class ordered_decoder {
public:
    // Starts the workers and the feeder, which calls `read` until the input
    // ends, a stop is asked for or the decoder is stopped.
    ordered_decoder(const ordered_options& options, frame_read read);
    // Stops as stop() does.
    ~ordered_decoder();
    ordered_decoder(const ordered_decoder&) = delete;
    ordered_decoder& operator=(const ordered_decoder&) = delete;

    // The oldest frame once decoded (status frame), `end` when the input
    // ended and every frame was taken, `timeout` when `wait` passed first.
    // The frame taken before stays in the window until the next take() or
    // release(), so a frame counts while the caller still writes it.
    // Rethrows the reader's exception where the input ended.
    take_status take(std::unique_ptr<frame_job>& out,
                     std::chrono::milliseconds wait = std::chrono::milliseconds::max());
    // The frame taken last leaves the window.
    void release();
    // Ends early: reading stops, frames not yet started are dropped, the
    // ones being decoded are finished; then the threads are joined.
    void stop();

    uint64_t peak_bytes() const;

private:
    struct slot {
        std::unique_ptr<frame_job> job;
        uint64_t bytes = 0;  // counted in bytes_
        bool done = false;
    };
    void feed(frame_read read);
    void work();
    bool room_for(uint64_t bytes) const;

    ordered_options options_;
    size_t max_frames_;
    mutable std::mutex mutex_;
    std::condition_variable room_, work_ready_, job_done_;
    std::deque<std::shared_ptr<slot>> window_;  // in input order
    std::deque<std::shared_ptr<slot>> queue_;   // waiting for a worker
    size_t frames_ = 0;       // in the window, plus the one taken and not released
    uint64_t bytes_ = 0, peak_bytes_ = 0, taken_bytes_ = 0;
    bool taken_ = false;      // a frame is taken and not released
    bool input_ended_ = false;
    bool stopping_ = false;
    std::exception_ptr read_error_;
    std::vector<std::thread> workers_;
    std::thread feeder_;
};

}  // namespace mjmedia
