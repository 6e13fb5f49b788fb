// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "mjframe.h"
#include "mjmedia/ordered_decoder.h"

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

struct job final : mjmedia::frame_job {
    frame_packet packet;
    uint64_t index = 0;
    decode_outcome outcome;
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

    // Runs on the decoder's reading thread, so the reader is its alone
    // until the decoder is gone.
    uint64_t taken = 0;
    const auto read = [&]() -> std::unique_ptr<mjmedia::frame_job> {
        if (limit && taken >= *limit) return nullptr;
        auto j = std::make_unique<job>();
        if (!reader.next(j->packet)) return nullptr;
        // A stop cuts a silent input short: the frame it was inside was
        // never read whole, so it is no failure of the input's.
        if (j->packet.truncated && options.should_stop && options.should_stop()) return nullptr;
        if (j->packet.repeat && !held.empty()) {
            // A start on a repeat: the picture it shows, decoded.
            j->packet.data = std::move(held);
            j->packet.repeat = false;
        }
        held = {};
        j->index = index++;
        ++taken;
        const output_claim claim = options.claim ? options.claim(j->packet) : output_claim{};
        j->bytes = j->packet.data.size();
        if (claim.bytes > options.max_picture_bytes) {
            // Refused before anything is allocated for it.
            j->outcome = refuse_oversized(claim, options.max_picture_bytes);
            j->decode = false;
        } else {
            // What the writer encodes ahead (PNG) is held beside the planes.
            j->bytes += claim.bytes + (claim.bytes > 0 ? writer.encoded_claim(claim.bytes) : 0);
        }
        if (j->packet.repeat) j->decode = false;  // the previous picture stands
        return j;
    };

    mjmedia::ordered_options o;
    o.threads = threads;
    // Two frames per thread keep every worker busy while the writer drains
    // the oldest one (with one thread, reading and writing overlap its
    // decoding); the budget keeps large frames to what memory holds.
    o.max_frames = 2 * static_cast<size_t>(threads);
    o.max_bytes = options.memory_budget;
    o.decode = [&decode](mjmedia::frame_job& fj) {
        job& j = static_cast<job&>(fj);
        j.outcome = decode(j.packet);
        if (const auto& encoded = j.outcome.pic.encoded) {
            // The output is encoded now: it holds what it holds, not the
            // worst case claimed for it.
            j.bytes = std::min(j.bytes, j.packet.data.size() + j.outcome.pic.planes.size() + encoded->size());
        }
    };
    o.should_stop = options.should_stop;
    o.abandon = options.abandon_input;
    {
        mjmedia::ordered_decoder decoder(o, read);
        std::unique_ptr<mjmedia::frame_job> taken_job;
        while (decoder.take(taken_job) == mjmedia::take_status::frame) {
            job& j = static_cast<job&>(*taken_job);
            if (j.error) std::rethrow_exception(j.error);
            handle(j);
            stats.input_offset = j.packet.offset + j.packet.data.size();
            if (stats.stopped) break;
            if (progress) progress(stats);
        }
        decoder.stop();
        stats.peak_bytes_in_flight = decoder.peak_bytes();
    }
    stats.taken = taken;
    // Every frame read before the stop was written.
    stats.interrupted = !stats.stopped && options.should_stop && options.should_stop();
    return stats;
}

}  // namespace mjtool
