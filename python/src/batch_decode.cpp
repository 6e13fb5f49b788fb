// SPDX-License-Identifier: BSD-2-Clause
// The consumer's next() reads ahead with the GIL released, on its own
// thread, and hands frames to the workers; the workers only run
// decode_frame on memory nobody else touches until the job is done, so they
// never need the GIL. The picture buffers are allocated by the reading
// thread, where Python frees them too (one malloc arena, as decode() has),
// and come back to a small pool when their arrays die.
#include "batch_decode.h"

#include <pthread.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "fields.h"
#include "frame_source.h"
#include "input/input.h"
#include "input/memory_budget.h"
#include "mjframe.h"
#include "rgb_frame.h"

namespace py = pybind11;

namespace mjpython {
namespace {

// Picture buffers that NumPy gave back when a frame's arrays died, kept for
// the next frames of the same size: a fresh buffer costs a page fault per
// 4 KiB while the decoder writes it, and freed ones go back to the system.
// Shared with the arrays' owners, which may outlive the decoder.
class buffer_pool {
public:
    buffer_pool(size_t max_count, uint64_t max_bytes) : max_count_(max_count), max_bytes_(max_bytes) {}
    // nullptr when memory is short.
    std::unique_ptr<uint8_t[]> take(size_t size) {
        {
            std::lock_guard lock(mutex_);
            if (size == size_ && !kept_.empty()) {
                std::unique_ptr<uint8_t[]> b = std::move(kept_.back());
                kept_.pop_back();
                return b;
            }
        }
        // Not zero-filled: the library writes every byte of a frame it decodes.
        return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
    }
    void give_back(std::unique_ptr<uint8_t[]> b, size_t size) {
        std::lock_guard lock(mutex_);
        if (size != size_) {
            kept_.clear();  // a new picture size: the old ones will not serve again
            size_ = size;
        }
        if (open_ && kept_.size() < max_count_ && (kept_.size() + 1) * size <= max_bytes_) {
            kept_.push_back(std::move(b));
        }
    }
    // The decoder is done: what comes back from now on is freed.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        kept_.clear();
    }

private:
    std::mutex mutex_;
    const size_t max_count_;
    const uint64_t max_bytes_;
    size_t size_ = 0;  // of the buffers kept
    bool open_ = true;
    std::vector<std::unique_ptr<uint8_t[]>> kept_;
};

// What a frame's base array owns: its buffer, to go back to the pool.
struct pooled_planes {
    std::shared_ptr<buffer_pool> pool;
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

struct batch_job {
    source_frame frame;
    // The packet's picture (look.picture: result and reason of a frame
    // refused at once), one frame or two fields.
    packet_inspection look{};
    std::unique_ptr<uint8_t[]> planes;  // null with rgb: the worker decodes into its own
    std::unique_ptr<uint8_t[]> rgb;     // decode_frames(rgb=True): the picture converted here
    int32_t result = DEC_OK;
    char message[INSPECT_TEXT_SIZE] = {};
    uint64_t bytes = 0;             // compressed plus output, against the budget
    bool repeat = false;            // the previous frame's picture again
    bool done = false;
    std::vector<std::string> warnings;  // the reader's, given before this frame
};

// Workers take jobs in submission order; the consumer waits for the oldest.
class worker_pool {
public:
    explicit worker_pool(unsigned threads) {
        // Signals go to the interpreter's thread, where Python handles them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            stop();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    ~worker_pool() { stop(); }

    void submit(batch_job* j) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(j);
        }
        work_ready_.notify_one();
    }
    // False when `timeout` passed first.
    bool wait(const batch_job& j, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return job_done_.wait_for(lock, timeout, [&j] { return j.done; });
    }
    // Jobs not yet taken are dropped; the ones being decoded are finished.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
    }

private:
    void run() {
        // With rgb, the planes are only a step on the way: each worker keeps
        // one buffer for them, which stays in its caches from frame to frame.
        std::unique_ptr<uint8_t[]> own_planes;
        size_t own_size = 0;
        for (;;) {
            batch_job* j = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                j = queue_.front();
                queue_.pop_front();
            }
            const std::vector<uint8_t>& data = j->frame.data;
            // The packet's inspection passed, so the size fits int32_t.
            uint8_t* planes = j->planes.get();
            if (j->rgb) {
                const auto need = static_cast<size_t>(j->look.picture.buffer_size);
                if (need > own_size) {
                    own_planes.reset(new (std::nothrow) uint8_t[need]);
                    own_size = own_planes ? need : 0;
                }
                planes = own_planes.get();
            }
            int32_t failed_field = -1;
            int32_t result = planes == nullptr
                                 ? DEC_ERR_MEMORY
                                 : packet_decode(data.size(), data.data(), &j->look, planes, &failed_field);
            if (result == DEC_OK && j->rgb && !planes_to_rgb(planes, j->look.picture, j->rgb.get())) {
                result = DEC_ERR_MEMORY;
            }
            if (result != DEC_OK) {
                packet_explain(data.size(), data.data(), &j->look, result, failed_field, j->message,
                               sizeof j->message);
            }
            {
                std::lock_guard lock(mutex_);
                j->result = result;
                j->done = true;
            }
            job_done_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable work_ready_, job_done_;
    std::deque<batch_job*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

struct batch_options {
    unsigned threads = 1;
    uint64_t start = 0;
    std::optional<uint64_t> stop;
    uint64_t memory_budget = 0;
    std::string name;  // of the file, where known
    bool rgb = false;  // items carry RGB in place of the planes
};

class batch_decoder {
public:
    batch_decoder(const batch_hooks& hooks, py::handle source, int fd, const py::bytes& head,
                  const batch_options& options)
        : hooks_(hooks), options_(options), next_index_(options.start) {
        fraction_ = py::module_::import("fractions").attr("Fraction");
        // Two frames per thread keep every worker busy while Python works
        // on the oldest one; the budget keeps large frames to what memory holds.
        max_in_flight_ = 2 * static_cast<size_t>(options.threads);
        // Enough for the frames in flight and a few the caller still holds.
        buffers_ = std::make_shared<buffer_pool>(max_in_flight_ + 2, options.memory_budget);
        rgb_buffers_ = std::make_shared<buffer_pool>(max_in_flight_ + 2, options.memory_budget);
        try {
            source_ = hooks.open(source, fd, head, options.name, hold_);
            if (options.start > 0) {
                py::gil_scoped_release nogil;
                source_->start_at(options.start);
            }
        } catch (const mjtool::input_error& e) {
            throw_container(e.what());
        }
        time_base_ = source_->times();
        if (!warn(source_->take_warnings())) throw py::error_already_set();
        pool_.emplace(options.threads);
    }
    batch_decoder(const batch_decoder&) = delete;
    batch_decoder& operator=(const batch_decoder&) = delete;
    ~batch_decoder() { shutdown(); }

    // (index, offset, pts, repeat, y, u, v, error, rgb), or None at the end.
    py::object next() {
        if (!source_) return py::none();
        const busy_guard guard(busy_);
        {
            py::gil_scoped_release nogil;
            fill();
        }
        if (in_flight_.empty()) return finish();
        std::unique_ptr<batch_job> j = take_oldest();
        bytes_in_flight_ -= j->bytes;
        if (!warn(j->warnings)) throw py::error_already_set();
        return item(*j);
    }

    // Stops the workers (the frames being decoded are finished) and lets
    // the input go; the iterator is at its end afterwards.
    void close() {
        if (busy_) throw py::value_error("the decoder is in use by another thread");
        shutdown();
    }

private:
    void shutdown() {
        if (pool_) {
            py::gil_scoped_release nogil;
            pool_.reset();
        }
        in_flight_.clear();
        pending_.reset();
        buffers_->close();
        rgb_buffers_->close();
        source_.reset();
        hold_.reset();
        last_ = py::make_tuple(py::none(), py::none(), py::none(), py::none(), py::none());
    }

    // Reads frames into jobs until the count or the byte budget is full;
    // runs without the GIL.
    void fill() {
        while (in_flight_.size() < max_in_flight_) {
            if (!pending_ && !read_one()) return;
            if (!in_flight_.empty() && bytes_in_flight_ + pending_->bytes > options_.memory_budget) {
                return;  // one frame always goes through
            }
            batch_job& j = *pending_;
            if (!j.done) pool_->submit(&j);
            bytes_in_flight_ += j.bytes;
            in_flight_.push_back(std::move(pending_));
        }
    }

    // The next frame into pending_, inspected and with its buffer; false at
    // the end of the input, after a read failure (raised when its turn
    // comes) or past `stop`.
    bool read_one() {
        if (input_done_) return false;
        if (options_.stop && next_index_ >= *options_.stop) {
            input_done_ = true;
            return false;
        }
        auto j = std::make_unique<batch_job>();
        bool more = false;
        try {
            more = source_->next(j->frame);
        } catch (const mjtool::input_error& e) {
            read_error_ = e.what();
        }
        std::vector<std::string> warnings = source_->take_warnings();
        if (!more) {
            input_done_ = true;
            tail_warnings_ = std::move(warnings);
            return false;
        }
        ++frames_read_;
        next_index_ = j->frame.index + 1;
        j->warnings = std::move(warnings);
        j->bytes = j->frame.data.size();
        if (j->frame.repeat && j->frame.data.empty() && seen_picture_frame_) {
            j->repeat = true;
            j->done = true;
        } else {
            // A repeat before any picture is what decode(b"") gives; the
            // first one after a start carries the picture it repeats.
            seen_picture_frame_ = true;
            prepare(*j, *buffers_, source_->frame_height(), options_.rgb ? rgb_buffers_.get() : nullptr);
        }
        pending_ = std::move(j);
        return true;
    }

    // `rgb`: the pool of RGB pictures when the items carry RGB (then the
    // job needs no planes of its own).
    static void prepare(batch_job& j, buffer_pool& buffers, int32_t frame_height, buffer_pool* rgb) {
        const std::vector<uint8_t>& data = j.frame.data;
        packet_inspect(data.size(), data.data(), frame_height, &j.look);
        const frame_inspection& g = j.look.picture;
        if (g.result != DEC_OK) {
            j.result = g.result;
            std::memcpy(j.message, g.reason, sizeof j.message);
            j.done = true;
            return;
        }
        const size_t size = rgb != nullptr ? rgb_size(g) : static_cast<size_t>(g.buffer_size);
        if (rgb != nullptr) {
            j.rgb = rgb->take(size);
        } else {
            j.planes = buffers.take(size);
        }
        if (!j.planes && !j.rgb) {
            j.result = DEC_ERR_MEMORY;
            explain_decode_result(data.size(), data.data(), DEC_ERR_MEMORY, j.message, sizeof j.message);
            j.done = true;
            return;
        }
        j.bytes += size;
    }

    std::unique_ptr<batch_job> take_oldest() {
        batch_job& oldest = *in_flight_.front();
        // In slices, so that Ctrl-C reaches Python during a long frame.
        for (;;) {
            bool done = false;
            {
                py::gil_scoped_release nogil;
                done = pool_->wait(oldest, std::chrono::milliseconds(100));
            }
            if (done) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        std::unique_ptr<batch_job> j = std::move(in_flight_.front());
        in_flight_.pop_front();
        return j;
    }

    py::object item(batch_job& j) {
        py::object pts = py::none();
        if (j.frame.pts && time_base_.num != 0 && time_base_.den != 0) {
            pts = fraction_(py::int_(*j.frame.pts) * py::int_(time_base_.num), py::int_(time_base_.den));
        }
        if (j.repeat) {
            // The same arrays (or error) again: nothing is decoded twice.
            return py::make_tuple(j.frame.index, j.frame.offset, pts, true, last_[0], last_[1],
                                  last_[2], last_[3], last_[4]);
        }
        py::object y = py::none(), u = py::none(), v = py::none(), error = py::none(),
                   rgb = py::none();
        if (j.result == DEC_OK && j.rgb) {
            uint8_t* data = j.rgb.get();
            rgb = py::array(py::dtype::of<uint8_t>(),
                            {static_cast<py::ssize_t>(j.look.picture.height), static_cast<py::ssize_t>(j.look.picture.width),
                             static_cast<py::ssize_t>(3)},
                            data, pooled_owner(rgb_buffers_, std::move(j.rgb), rgb_size(j.look.picture)));
        } else if (j.result == DEC_OK) {
            uint8_t* data = j.planes.get();
            py::array buffer(py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(j.look.picture.buffer_size)},
                             {static_cast<py::ssize_t>(1)}, data,
                             pooled_owner(buffers_, std::move(j.planes),
                                          static_cast<size_t>(j.look.picture.buffer_size)));
            py::tuple planes = hooks_.planes(buffer, j.look.picture);
            y = planes[0];
            u = planes[1];
            v = planes[2];
        } else {
            error = hooks_.error(j.result, j.message);
        }
        last_ = py::make_tuple(y, u, v, error, rgb);
        if (j.result == DEC_OK) hooks_.warn_notes(j.look.picture.notes);
        return py::make_tuple(j.frame.index, j.frame.offset, pts, j.frame.repeat, y, u, v, error, rgb);
    }

    // The owner of an array over a pooled buffer: the buffer goes back to
    // `pool` when the array dies.
    static py::capsule pooled_owner(const std::shared_ptr<buffer_pool>& pool,
                                    std::unique_ptr<uint8_t[]> data, size_t size) {
        auto held = std::make_unique<pooled_planes>();
        held->pool = pool;
        held->size = size;
        held->data = std::move(data);
        py::capsule owner(held.get(), [](void* p) {
            std::unique_ptr<pooled_planes> back(static_cast<pooled_planes*>(p));
            back->pool->give_back(std::move(back->data), back->size);
        });
        held.release();
        return owner;
    }

    // Another Python thread must not enter while next() has let the GIL go.
    struct busy_guard {
        bool& busy;
        explicit busy_guard(bool& b) : busy(b) {
            if (busy) throw py::value_error("the decoder is in use by another thread");
            busy = true;
        }
        ~busy_guard() { busy = false; }
    };

    py::object finish() {
        const std::vector<std::string> warnings = std::move(tail_warnings_);
        const std::optional<std::string> read_error = std::move(read_error_);
        // A start past the end of an input that has frames gives none.
        const bool nothing = frames_read_ == 0 && source_->next_index() == 0 &&
                             (!options_.stop || *options_.stop > 0);
        shutdown();
        if (!warn(warnings)) throw py::error_already_set();
        if (read_error) throw_container(read_error->c_str());
        // As frames() says it: an input without a single frame is no
        // Motion-JPEG input.
        if (nothing) throw_container(INSPECT_NO_FRAME_TEXT);
        return py::none();
    }

    static bool warn(const std::vector<std::string>& warnings) {
        for (const auto& w : warnings) {
            if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 2) != 0) return false;
        }
        return true;
    }

    [[noreturn]] void throw_container(const char* message) {
        PyErr_SetString(hooks_.container_error, message);
        throw py::error_already_set();
    }

    batch_hooks hooks_;
    batch_options options_;
    py::object fraction_;
    std::shared_ptr<buffer_pool> buffers_;
    std::shared_ptr<buffer_pool> rgb_buffers_;
    std::shared_ptr<void> hold_;  // the input buffer's export; before source_: released after it
    std::unique_ptr<frame_source> source_;
    time_base time_base_;
    // Declared before the pool, so that its threads are joined before the
    // jobs they may hold are freed.
    std::deque<std::unique_ptr<batch_job>> in_flight_;
    std::unique_ptr<batch_job> pending_;  // read, waiting for room in the budget
    std::optional<worker_pool> pool_;
    size_t max_in_flight_ = 2;
    uint64_t bytes_in_flight_ = 0;
    uint64_t next_index_ = 0;
    uint64_t frames_read_ = 0;
    bool input_done_ = false;
    bool busy_ = false;  // read and written with the GIL held
    bool seen_picture_frame_ = false;
    std::optional<std::string> read_error_;
    std::vector<std::string> tail_warnings_;
    // (y, u, v, error, rgb) of the last frame that was not a repeat
    py::tuple last_ = py::make_tuple(py::none(), py::none(), py::none(), py::none(), py::none());
};

}  // namespace

void register_batch_decode(py::module_& m, const batch_hooks& hooks) {
    py::class_<batch_decoder>(m, "_BatchDecoder")
        .def(py::init([hooks](py::handle source, int fd, const py::bytes& head, unsigned threads,
                              uint64_t start, std::optional<uint64_t> stop, const std::string& name,
                              bool rgb) {
                 batch_options options;
                 options.threads = std::max(1u, threads);
                 options.start = start;
                 options.stop = stop;
                 options.rgb = rgb;
                 options.memory_budget = mjtool::default_memory_budget();
                 options.name = name;
                 return std::make_unique<batch_decoder>(hooks, source, fd, head, options);
             }),
             py::arg("source"), py::arg("fd"), py::arg("head"), py::arg("threads"), py::arg("start"),
             py::arg("stop"), py::arg("name") = std::string(), py::arg("rgb") = false)
        .def("next", &batch_decoder::next)
        .def("close", &batch_decoder::close);
}

}  // namespace mjpython
