// SPDX-License-Identifier: BSD-2-Clause
#include "mjmedia/ordered_decoder.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>

namespace mjmedia {

namespace {

// Blocks every signal in the calling thread while threads are started, so
// that they inherit the block; the caller's mask comes back afterwards.
class all_signals_blocked {
public:
    all_signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~all_signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    all_signals_blocked(const all_signals_blocked&) = delete;
    all_signals_blocked& operator=(const all_signals_blocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace

ordered_decoder::ordered_decoder(const ordered_options& options, frame_read read)
    : options_(options) {
    const unsigned threads = std::max(1u, options_.threads);
    max_frames_ = options_.max_frames > 0 ? options_.max_frames : 2 * static_cast<size_t>(threads);
    const all_signals_blocked block;
    try {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
        feeder_ = std::thread([this, read = std::move(read)]() mutable { feed(std::move(read)); });
    } catch (...) {
        stop();
        throw;
    }
}

ordered_decoder::~ordered_decoder() { stop(); }

bool ordered_decoder::room_for(uint64_t bytes) const {
    // An empty window takes any frame, so that one larger than the whole
    // budget still goes through, alone.
    return frames_ == 0 || bytes_ + bytes <= options_.max_bytes;
}

void ordered_decoder::feed(frame_read read) {
    std::unique_ptr<frame_job> job;
    std::exception_ptr error;
    for (;;) {
        {
            // Room in count before reading, so that no more frames are read
            // than the window holds.
            std::unique_lock lock(mutex_);
            room_.wait(lock, [this] { return stopping_ || frames_ < max_frames_; });
            if (stopping_) break;
        }
        if (options_.should_stop && options_.should_stop()) break;
        try {
            job = read();
        } catch (...) {
            error = std::current_exception();
        }
        if (!job) break;
        std::unique_lock lock(mutex_);
        // A frame read is handed out even when a stop came meanwhile: the
        // window drains, so room comes in a bounded time.
        room_.wait(lock, [&] { return stopping_ || room_for(job->bytes); });
        if (stopping_) break;
        auto s = std::make_shared<slot>();
        bytes_ += job->bytes;
        peak_bytes_ = std::max(peak_bytes_, bytes_);
        ++frames_;
        s->done = !job->decode;
        s->bytes = job->bytes;
        s->job = std::move(job);
        window_.push_back(s);
        if (!s->done) {
            queue_.push_back(s);
            work_ready_.notify_one();
        } else if (window_.size() == 1) {
            job_done_.notify_all();  // the oldest, and ready
        }
    }
    std::lock_guard lock(mutex_);
    read_error_ = error;
    input_ended_ = true;
    job_done_.notify_all();
}

void ordered_decoder::work() {
    for (;;) {
        std::shared_ptr<slot> s;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            s = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            options_.decode(*s->job);
        } catch (...) {
            s->job->error = std::current_exception();
        }
        bool lowered = false, oldest = false;
        {
            std::lock_guard lock(mutex_);
            s->done = true;
            if (s->job->bytes < s->bytes) {
                bytes_ -= s->bytes - s->job->bytes;
                s->bytes = s->job->bytes;
                lowered = true;
            }
            // The caller waits for the oldest frame only: a later one done
            // is taken without waiting once the oldest is.
            oldest = !window_.empty() && window_.front() == s;
        }
        if (oldest) job_done_.notify_all();
        if (lowered) room_.notify_all();
    }
}

take_status ordered_decoder::take(std::unique_ptr<frame_job>& out, std::chrono::milliseconds wait) {
    release();
    std::unique_lock lock(mutex_);
    const auto ready = [this] {
        return stopping_ || (!window_.empty() && window_.front()->done) ||
               (window_.empty() && input_ended_);
    };
    if (wait == std::chrono::milliseconds::max()) {
        job_done_.wait(lock, ready);
    } else if (!job_done_.wait_for(lock, wait, ready)) {
        return take_status::timeout;
    }
    if (window_.empty() || !window_.front()->done) {
        if (std::exception_ptr e = std::exchange(read_error_, nullptr)) std::rethrow_exception(e);
        return take_status::end;
    }
    std::shared_ptr<slot> s = std::move(window_.front());
    window_.pop_front();
    taken_ = true;
    taken_bytes_ = s->bytes;
    out = std::move(s->job);
    return take_status::frame;
}

void ordered_decoder::release() {
    {
        std::lock_guard lock(mutex_);
        if (!taken_) return;
        taken_ = false;
        --frames_;
        bytes_ -= taken_bytes_;
    }
    room_.notify_all();
}

void ordered_decoder::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    room_.notify_all();
    work_ready_.notify_all();
    job_done_.notify_all();
    // The feeder may sit in the front end's read, waiting on a silent
    // input: the abandon hook ends that wait.
    if (options_.abandon && feeder_.joinable()) options_.abandon();
    if (feeder_.joinable()) feeder_.join();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

uint64_t ordered_decoder::peak_bytes() const {
    std::lock_guard lock(mutex_);
    return peak_bytes_;
}

}  // namespace mjmedia
