// SPDX-License-Identifier: BSD-2-Clause
// The frames are read and decoded by the shared ordered decoder, on threads
// that never take the GIL: its reading thread inspects each frame and takes
// its buffer from the plane pool, its workers run decode_frame on memory
// nobody else touches until the frame is handed out (two fields of one
// frame woven). With rgb, each worker decodes into planes of its own and
// converts them into the frame's RGB buffer. next() waits for the oldest
// frame with the GIL released, in slices, so that Ctrl-C reaches Python;
// the buffers go back to their pool when their arrays die.
#include "batch_decode.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "fields.h"
#include "frame_source.h"
#include "input/input.h"
#include "input/memory_budget.h"
#include "mjframe.h"
#include "mjmedia/ordered_decoder.h"
#include "mjmedia/plane_memory.h"
#include "rgb_frame.h"

namespace py = pybind11;

namespace mjpython {
namespace {

struct batch_job final : mjmedia::frame_job {
    source_frame frame;
    // The packet's picture (look.picture: result and reason of a frame
    // refused at once), one frame or two fields.
    packet_inspection look{};
    mjmedia::plane_bytes planes;    // empty with rgb: the worker decodes into its own
    mjmedia::plane_bytes rgb;       // decode_frames(rgb=True): the picture converted there
    int32_t result = DEC_OK;
    char message[INSPECT_TEXT_SIZE] = {};
    bool repeat = false;            // the previous frame's picture again
    std::vector<std::string> warnings;  // the reader's, given before this frame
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
        planes_ = mjmedia::make_plane_pool(options.memory_budget);
        rgb_buffers_ = mjmedia::make_plane_pool(options.memory_budget);
        try {
            source_ = hooks.open(source, fd, head, options.name, hold_);
            // A pipe or socket gone silent must not hold a stop or close().
            source_->set_stop([this] { return input_stop_.load(); });
            if (options.start > 0) {
                py::gil_scoped_release nogil;
                source_->start_at(options.start);
            }
        } catch (const mjtool::input_error& e) {
            throw_container(e.what());
        }
        time_base_ = source_->times();
        if (!warn(source_->take_warnings())) throw py::error_already_set();
        mjmedia::ordered_options o;
        o.threads = options.threads;
        // Two frames per thread keep every worker busy while Python works
        // on the oldest one; the budget keeps large frames to what memory holds.
        o.max_frames = 2 * static_cast<size_t>(options.threads);
        o.max_bytes = options.memory_budget;
        o.decode = [](mjmedia::frame_job& fj) { decode(static_cast<batch_job&>(fj)); };
        o.should_stop = [this] { return input_stop_.load(); };
        o.abandon = [this] { input_stop_ = true; };
        decoder_.emplace(o, [this] { return read_one(); });
    }
    batch_decoder(const batch_decoder&) = delete;
    batch_decoder& operator=(const batch_decoder&) = delete;
    ~batch_decoder() { shutdown(); }

    // (index, offset, pts, repeat, y, u, v, error, rgb), or None at the end.
    py::object next() {
        if (!source_) return py::none();
        const busy_guard guard(busy_);
        std::unique_ptr<mjmedia::frame_job> taken;
        if (!take(taken)) return finish();
        batch_job& j = static_cast<batch_job&>(*taken);
        if (!warn(j.warnings)) throw py::error_already_set();
        return item(j);
    }

    // Stops the workers (the frames being decoded are finished) and lets
    // the input go; the iterator is at its end afterwards.
    void close() {
        if (busy_) throw py::value_error("the decoder is in use by another thread");
        shutdown();
    }

private:
    void shutdown() {
        if (decoder_) {
            py::gil_scoped_release nogil;
            decoder_.reset();
        }
        source_.reset();
        hold_.reset();
        interrupt_.reset();
        last_ = py::make_tuple(py::none(), py::none(), py::none(), py::none(), py::none());
    }

    // Runs on a worker of the ordered decoder.
    static void decode(batch_job& j) {
        const std::vector<uint8_t>& data = j.frame.data;
        uint8_t* planes = j.planes.data();
        if (!j.rgb.empty()) {
            // With rgb, the planes are only a step on the way: each worker
            // keeps one buffer for them, which stays in its caches from
            // frame to frame (and goes with the worker's thread).
            thread_local std::unique_ptr<uint8_t[]> own_planes;
            thread_local size_t own_size = 0;
            const auto need = static_cast<size_t>(j.look.picture.buffer_size);
            if (need > own_size) {
                own_planes.reset(new (std::nothrow) uint8_t[need]);
                own_size = own_planes ? need : 0;
            }
            planes = own_planes.get();
        }
        // The packet's inspection passed, so the size fits int32_t.
        int32_t failed_field = -1;
        j.result = planes == nullptr
                       ? DEC_ERR_MEMORY
                       : packet_decode(data.size(), data.data(), &j.look, planes, &failed_field);
        if (j.result == DEC_OK && !j.rgb.empty() && !planes_to_rgb(planes, j.look.picture, j.rgb.data())) {
            j.result = DEC_ERR_MEMORY;
        }
        if (j.result != DEC_OK) {
            packet_explain(data.size(), data.data(), &j.look, j.result, failed_field, j.message,
                           sizeof j.message);
        }
    }

    // The next frame, inspected and with its buffer; null at the end of the
    // input or past `stop`. Runs on the decoder's reading thread, without
    // the GIL; a read failure is raised when its turn comes.
    std::unique_ptr<mjmedia::frame_job> read_one() {
        if (options_.stop && next_index_ >= *options_.stop) return nullptr;
        auto j = std::make_unique<batch_job>();
        bool more = false;
        try {
            more = source_->next(j->frame);
        } catch (...) {
            tail_warnings_ = source_->take_warnings();
            throw;
        }
        std::vector<std::string> warnings = source_->take_warnings();
        if (!more || (j->frame.truncated && input_stop_)) {
            // A stop cut the frame short: it was never read whole.
            tail_warnings_ = std::move(warnings);
            return nullptr;
        }
        ++frames_read_;
        next_index_ = j->frame.index + 1;
        j->warnings = std::move(warnings);
        j->bytes = j->frame.data.size();
        if (j->frame.repeat && j->frame.data.empty() && seen_picture_frame_) {
            j->repeat = true;
            j->decode = false;
        } else {
            // A repeat before any picture is what decode(b"") gives; the
            // first one after a start carries the picture it repeats.
            seen_picture_frame_ = true;
            prepare(*j);
        }
        return j;
    }

    // With rgb, the job's buffer is the RGB picture (from its own pool) and
    // it needs no planes of its own.
    void prepare(batch_job& j) {
        const std::vector<uint8_t>& data = j.frame.data;
        packet_inspect(data.size(), data.data(), source_->frame_height(), &j.look);
        const frame_inspection& g = j.look.picture;
        if (g.result != DEC_OK) {
            j.result = g.result;
            std::memcpy(j.message, g.reason, sizeof j.message);
            j.decode = false;
            return;
        }
        const size_t size = options_.rgb ? rgb_size(g) : static_cast<size_t>(g.buffer_size);
        try {
            // Not zero-filled: the library (or the converter) writes every byte.
            mjmedia::plane_bytes& buffer = options_.rgb ? j.rgb : j.planes;
            buffer = mjmedia::plane_bytes(options_.rgb ? rgb_buffers_ : planes_);
            buffer.resize_uninitialised(size);
        } catch (const std::bad_alloc&) {
            j.planes = mjmedia::plane_bytes();
            j.rgb = mjmedia::plane_bytes();
            j.result = DEC_ERR_MEMORY;
            explain_decode_result(data.size(), data.data(), DEC_ERR_MEMORY, j.message, sizeof j.message);
            j.decode = false;
            return;
        }
        j.bytes += size;
    }

    // The oldest frame, false at the end. Ctrl-C while waiting ends the
    // input: the frames already read still come out, and the
    // KeyboardInterrupt is raised after the last of them. A second one is
    // raised at once.
    bool take(std::unique_ptr<mjmedia::frame_job>& out) {
        for (;;) {
            mjmedia::take_status status = mjmedia::take_status::end;
            std::exception_ptr failure;
            {
                py::gil_scoped_release nogil;
                try {
                    status = decoder_->take(out, std::chrono::milliseconds(100));
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const mjtool::input_error& e) {
                    read_error_ = e.what();
                    return false;
                }
            }
            if (status == mjmedia::take_status::frame) return true;
            if (status == mjmedia::take_status::end) return false;
            if (PyErr_CheckSignals() != 0) {
                if (interrupt_) throw py::error_already_set();
                interrupt_.emplace();  // fetches the error
                input_stop_ = true;
            }
        }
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
        const frame_inspection& g = j.look.picture;
        py::object y = py::none(), u = py::none(), v = py::none(), error = py::none(),
                   rgb = py::none();
        if (j.result == DEC_OK && !j.rgb.empty()) {
            uint8_t* data = j.rgb.data();
            rgb = py::array(py::dtype::of<uint8_t>(),
                            {static_cast<py::ssize_t>(g.height), static_cast<py::ssize_t>(g.width),
                             static_cast<py::ssize_t>(3)},
                            data, pooled_owner(std::move(j.rgb)));
        } else if (j.result == DEC_OK) {
            uint8_t* data = j.planes.data();
            py::array buffer(py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(g.buffer_size)},
                             {static_cast<py::ssize_t>(1)}, data, pooled_owner(std::move(j.planes)));
            py::tuple planes = hooks_.planes(buffer, g);
            y = planes[0];
            u = planes[1];
            v = planes[2];
        } else {
            error = hooks_.error(j.result, j.message);
        }
        last_ = py::make_tuple(y, u, v, error, rgb);
        if (j.result == DEC_OK) hooks_.warn_notes(g.notes);
        return py::make_tuple(j.frame.index, j.frame.offset, pts, j.frame.repeat, y, u, v, error, rgb);
    }

    // The owner of an array over a pooled buffer: the buffer goes back to
    // its pool when the array dies.
    static py::capsule pooled_owner(mjmedia::plane_bytes bytes) {
        auto held = std::make_unique<mjmedia::plane_bytes>(std::move(bytes));
        py::capsule owner(held.get(), [](void* p) {
            delete static_cast<mjmedia::plane_bytes*>(p);  // back to the pool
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
        // The reading thread is done: what it left is ours now.
        decoder_->stop();
        const std::vector<std::string> warnings = std::move(tail_warnings_);
        const std::optional<std::string> read_error = std::move(read_error_);
        std::optional<py::error_already_set> interrupt = std::move(interrupt_);
        // A start past the end of an input that has frames gives none.
        const bool nothing = !interrupt && frames_read_ == 0 && source_->next_index() == 0 &&
                             (!options_.stop || *options_.stop > 0);
        shutdown();
        if (interrupt) throw std::move(*interrupt);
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
    std::shared_ptr<mjmedia::plane_pool> planes_;
    std::shared_ptr<mjmedia::plane_pool> rgb_buffers_;
    std::shared_ptr<void> hold_;  // the input buffer's export; before source_: released after it
    std::unique_ptr<frame_source> source_;
    time_base time_base_;
    std::atomic<bool> input_stop_{false};
    // Written by the reading thread until the decoder has stopped.
    uint64_t next_index_ = 0;
    uint64_t frames_read_ = 0;
    bool seen_picture_frame_ = false;
    std::vector<std::string> tail_warnings_;
    // After the source: stopped, and its reading thread joined, first.
    std::optional<mjmedia::ordered_decoder> decoder_;
    bool busy_ = false;  // read and written with the GIL held
    std::optional<std::string> read_error_;
    std::optional<py::error_already_set> interrupt_;  // a Ctrl-C, raised after the frames read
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
