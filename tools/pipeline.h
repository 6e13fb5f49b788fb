// SPDX-License-Identifier: BSD-2-Clause
// Decoding a sequence of frames on several threads with output in input
// order, the frames in flight bounded in number and in bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "input/input.h"
#include "input/memory_budget.h"
#include "frame_decode.h"
#include "signals.h"
#include "output/output.h"

namespace mjtool {

// What a frame will need once decoded, from its headers alone.
struct output_claim {
    uint64_t bytes = 0;  // 0: unknown (the frame fails before allocating)
    int32_t width = 0, height = 0;
};
// The library's buffer size for the frame (get_frame_properties); for two
// fields in the packet of a track `frame_height` high, the woven frame's.
output_claim claimed_output(const frame_packet& packet, int32_t frame_height = 0);

struct pipeline_options {
    unsigned threads = 1;
    uint64_t start = 0;                   // input frames skipped before the first decoded one
    std::optional<uint64_t> max_frames;   // frames taken after `start`
    bool keep_going = false;              // replace failing frames instead of stopping
    // Bytes of frames in flight: compressed data plus claimed output
    // buffers. One frame is always let through, whatever its size.
    uint64_t memory_budget = UINT64_MAX;
    // A frame claiming a larger output buffer (--max-picture-size) fails
    // without being decoded; by default only the library's own bound holds.
    uint64_t max_picture_bytes = UINT64_MAX;
    std::function<output_claim(const frame_packet&)> claim = [](const frame_packet& p) {
        return claimed_output(p);
    };
    // Looked at before each frame is read; true ends the input there
    // (stats.interrupted), and the frames already read are still written.
    std::function<bool()> should_stop = stop_requested;
    // Called when the run ends early (a failure, an exception): tells the
    // reader's input to give up waiting, so that a silent pipe cannot hold
    // the run open.
    std::function<void()> abandon_input;
};

struct frame_failure {
    uint64_t index = 0;   // in the input, counting from 0
    uint64_t offset = 0;  // byte offset of the frame in the input
    std::string message;  // result code name, or why the frame was not decoded
};

struct pipeline_stats {
    uint64_t taken = 0;     // frames read for decoding (after `start`)
    uint64_t written = 0;   // pictures handed to the writer
    uint64_t failed = 0;    // frames that did not decode
    uint64_t repeated = 0;  // empty AVI chunks shown as the previous picture
    uint64_t grey = 0;      // failed frames written as grey (before the first good one)
    uint64_t skipped = 0;   // input frames passed over for `start`
    std::optional<frame_failure> first_failure;
    bool stopped = false;   // a failure ended the run (no keep_going)
    bool interrupted = false;  // should_stop ended the run
    uint64_t peak_bytes_in_flight = 0;
    uint64_t input_offset = 0;  // where the last frame handed to the writer ends
    int32_t width = 0, height = 0;  // of the first good picture
};

// Decodes one packet; runs on the worker threads, so it must be thread-safe.
using packet_decoder = std::function<decode_outcome(const frame_packet&)>;
// The library decoder, with the container's problems and truncation in the
// failure message.
decode_outcome decode_packet(const frame_packet& packet);
// The same, with the picture's planes from `pool`; the two fields of a frame
// `frame_height` high (the container's) woven into one picture.
decode_outcome decode_packet_into(const frame_packet& packet, const std::shared_ptr<plane_pool>& pool,
                                  int32_t frame_height = 0);

// Reads frames from `reader` on a thread of its own, decodes them on
// `options.threads` threads and writes the pictures in input order, each as
// soon as it and every frame before it are decoded. A frame that fails stops the run
// (stats.stopped) unless keep_going is set; then the last good picture is
// written in its place, or a grey one of the first good picture's size when
// no picture has decoded yet. `progress` runs on the calling thread after
// every frame. Throws what the reader, the decoder and the writer throw; an
// exception on a worker thread (std::bad_alloc) reaches the caller when its
// frame's turn comes.
pipeline_stats run_pipeline(frame_reader& reader, frame_writer& writer,
                            const pipeline_options& options,
                            const packet_decoder& decode = decode_packet,
                            const std::function<void(const pipeline_stats&)>& progress = {});

}  // namespace mjtool
