// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mjframe.h"

namespace mjtool {

output_claim claimed_output(const frame_packet& packet, int32_t frame_height) {
    output_claim c;
    if (packet.repeat || !packet.problem.empty() || packet.data.empty() ||
        packet.data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return c;
    }
    int32_t buffer_size = 0, height = 0, width = 0, reserved1 = 0, reserved2 = 0, mode = 0;
    if (get_frame_properties(static_cast<int32_t>(packet.data.size()), packet.data.data(),
                             &buffer_size, &height, &width, &reserved1, &reserved2,
                             &mode) == DEC_OK) {
        c.bytes = static_cast<uint64_t>(buffer_size);
        c.width = width;
        c.height = height;
        // Maybe the first of two fields: claimed as the woven frame, without
        // the walk that finds the second (a lone field claims too much).
        if (frame_height > 0 && static_cast<int64_t>(height) * 2 == frame_height) {
            c.bytes *= 2;
            c.height = frame_height;
        }
    }
    return c;
}

decode_outcome decode_packet(const frame_packet& packet) { return decode_packet_into(packet, nullptr); }

decode_outcome decode_packet_into(const frame_packet& packet, const std::shared_ptr<plane_pool>& pool,
                                  int32_t frame_height) {
    if (packet.repeat) return {};  // nothing to decode: the previous picture stands
    if (!packet.problem.empty()) {
        decode_outcome out;
        out.result = -1;
        out.message = packet.problem;
        return out;
    }
    decode_outcome out = decode_jpeg(packet.data, pool, frame_height);
    if (out.result != 0 && packet.truncated) {
        out.message += " (the input ends inside this frame";
        if (packet.declared > packet.data.size()) {
            out.message += ": " + std::to_string(packet.data.size()) + " of " +
                           std::to_string(packet.declared) + " bytes";
        }
        out.message += ")";
    }
    return out;
}

namespace {

struct job {
    frame_packet packet;
    uint64_t index = 0;
    uint64_t bytes = 0;  // compressed plus claimed output, counted against the budget
    decode_outcome outcome;
    std::exception_ptr error;  // thrown by the decoder, rethrown on the calling thread
    bool done = false;
};

decode_outcome refuse_oversized(const output_claim& c, uint64_t limit) {
    decode_outcome out;
    out.result = -1;
    out.message = "the frame claims a " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                  " picture, an output buffer of " + std::to_string(c.bytes) +
                  " bytes, over the limit of " + std::to_string(limit) +
                  " bytes (--max-picture-size raises it)";
    return out;
}

// Workers take jobs in submission order; the caller waits for the oldest job,
// so output order is input order whatever order the jobs finish in.
class worker_pool {
public:
    worker_pool(unsigned threads, const packet_decoder& decode) : decode_(decode) {
        // Workers never take a stop signal, so the handler runs on the
        // thread that owns the output file.
        signal_block block;
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    }
    ~worker_pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void submit(job* j) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(j);
        }
        work_ready_.notify_one();
    }
    void wait(job* j) {
        std::unique_lock lock(mutex_);
        job_done_.wait(lock, [j] { return j->done; });
    }

private:
    void run() {
        for (;;) {
            job* j = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                j = queue_.front();
                queue_.pop_front();
            }
            decode_outcome outcome;
            std::exception_ptr error;
            try {
                outcome = decode_(j->packet);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                j->outcome = std::move(outcome);
                j->error = std::move(error);
                j->done = true;
            }
            job_done_.notify_all();
        }
    }
    const packet_decoder& decode_;
    std::mutex mutex_;
    std::condition_variable work_ready_, job_done_;
    std::deque<job*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

pipeline_stats run_pipeline(frame_reader& reader, frame_writer& writer,
                            const pipeline_options& options, const packet_decoder& decode,
                            const std::function<void(const pipeline_stats&)>& progress) {
    pipeline_stats stats;
    const unsigned threads = std::max(1u, options.threads);
    std::optional<uint64_t> limit = options.max_frames;
    if (const auto writer_limit = writer.frame_limit()) {
        limit = limit ? std::min(*limit, *writer_limit) : *writer_limit;
    }

    std::vector<uint8_t> held;  // the picture a repeat at the start shows
    uint64_t index = read_to(reader, options.start, held);
    stats.skipped = index;

    std::optional<picture> last_good;
    // The frames before the first good picture (failed, or repeats of
    // nothing) wait for its size, to be written grey. They are every frame
    // from the first one on, so a count holds them, however many.
    uint64_t waiting_for_size = 0;
    auto emit = [&](const picture& p, uint64_t at) {
        writer.write(p, at);
        ++stats.written;
    };
    auto handle = [&](job& j) {
        if (j.packet.repeat) {
            ++stats.repeated;
            if (last_good) {
                emit(*last_good, j.index);
            } else {
                ++waiting_for_size;
            }
            return;
        }
        decode_outcome& out = j.outcome;
        if (out.result == 0 && last_good && writer.fixed_geometry()) {
            const auto size = writer.output_size(out.pic), stream = writer.output_size(*last_good);
            if (size != stream) {
                out.result = -1;
                out.message = "picture size " + std::to_string(size.first) + "x" +
                              std::to_string(size.second) + " differs from the stream's " +
                              std::to_string(stream.first) + "x" + std::to_string(stream.second);
            }
        }
        if (out.result == 0) {
            if (!last_good) {
                stats.width = out.pic.width;
                stats.height = out.pic.height;
                const picture grey = grey_like(out.pic);
                for (uint64_t at = j.index - waiting_for_size; at < j.index; ++at) emit(grey, at);
                waiting_for_size = 0;
            }
            emit(out.pic, j.index);
            last_good = std::move(out.pic);
            return;
        }
        ++stats.failed;
        if (!stats.first_failure) stats.first_failure = frame_failure{j.index, j.packet.offset, out.message};
        if (!options.keep_going) {
            stats.stopped = true;
            return;
        }
        if (last_good) {
            emit(*last_good, j.index);
        } else {
            ++stats.grey;
            ++waiting_for_size;
        }
    };

    // Declared before the pool, so that the pool's threads are joined before
    // the jobs they may still hold are freed.
    std::deque<std::unique_ptr<job>> in_flight;
    std::unique_ptr<job> next;  // read, waiting for room in the budget
    uint64_t bytes_in_flight = 0;
    std::optional<worker_pool> pool;
    if (threads > 1) pool.emplace(threads, decode);
    // Two frames per thread keep every worker busy while the writer drains
    // the oldest one; the budget keeps large frames to what memory holds.
    const size_t max_in_flight = threads > 1 ? 2 * static_cast<size_t>(threads) : 1;
    bool input_done = false;
    for (;;) {
        if (options.should_stop && options.should_stop()) {
            stats.interrupted = true;
            break;
        }
        while (!stats.stopped && in_flight.size() < max_in_flight) {
            if (!next) {
                if (input_done || (limit && stats.taken >= *limit)) break;
                auto j = std::make_unique<job>();
                if (!reader.next(j->packet)) {
                    input_done = true;
                    break;
                }
                if (j->packet.repeat && !held.empty()) {
                    // A start on a repeat: the picture it shows, decoded.
                    j->packet.data = std::move(held);
                    j->packet.repeat = false;
                }
                held = {};
                j->index = index++;
                ++stats.taken;
                const output_claim claim = options.claim ? options.claim(j->packet) : output_claim{};
                j->bytes = j->packet.data.size();
                if (claim.bytes > options.max_picture_bytes) {
                    // Refused before anything is allocated for it.
                    j->outcome = refuse_oversized(claim, options.max_picture_bytes);
                    j->done = true;
                } else {
                    j->bytes += claim.bytes;
                }
                next = std::move(j);
            }
            if (!in_flight.empty() && bytes_in_flight + next->bytes > options.memory_budget) break;
            job& j = *next;
            if (j.done) {
                // Refused above: nothing to decode.
            } else if (pool) {
                pool->submit(&j);
            } else {
                try {
                    j.outcome = decode(j.packet);
                } catch (...) {
                    j.error = std::current_exception();
                }
                j.done = true;
            }
            bytes_in_flight += j.bytes;
            stats.peak_bytes_in_flight = std::max(stats.peak_bytes_in_flight, bytes_in_flight);
            in_flight.push_back(std::move(next));
        }
        if (in_flight.empty() || stats.stopped) break;
        job& oldest = *in_flight.front();
        if (pool) pool->wait(&oldest);
        if (oldest.error) std::rethrow_exception(oldest.error);
        handle(oldest);
        bytes_in_flight -= oldest.bytes;
        in_flight.pop_front();
        if (progress) progress(stats);
    }
    return stats;
}

}  // namespace mjtool
