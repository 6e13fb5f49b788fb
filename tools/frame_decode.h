// SPDX-License-Identifier: BSD-2-Clause
// The tool's view of one frame: what the headers say (through the library's
// own header walk, so that the reported decoding path is the one decoding
// takes) and the decoded picture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plane_memory.h"

namespace mjtool {

enum class decode_path { none, fast, generic };

struct frame_analysis {
    int32_t result = -1;  // of get_frame_properties
    int32_t width = 0, height = 0;
    int32_t sampling_mode = 0;       // 0 4:2:0, 1 4:2:2
    int32_t restart_interval = -1;   // -1: no DRI segment
    int32_t buffer_size = 0;
    decode_path path = decode_path::none;
    // "no tables", "standard tables", "AVI1", "AVI1, own tables replaced",
    // "own tables"; for a refused frame, the code and why (explain_refusal)
    std::string reason;
};
frame_analysis analyze_frame(std::span<const uint8_t> frame);
std::string describe(const frame_analysis& a);  // one line, without the result code

// An I420 picture with planes of aligned size; width and height are visible.
struct picture {
    int32_t width = 0, height = 0;
    int32_t aligned_width = 0, aligned_height = 0;
    plane_bytes planes;
};
// A mid-grey picture (Y, U and V all 128) of the given geometry.
picture grey_like(const picture& geometry);

struct decode_outcome {
    int32_t result = -1;  // library code; -1 when the frame never reached decode_frame
    std::string message;  // mjframe_result_name, or why the frame was not decoded
    picture pic;          // valid when result == DEC_OK
};
// The planes are uninitialised memory, from `pool` when given: a refused
// frame costs what the library wrote before refusing, not the buffer its
// header claims.
decode_outcome decode_jpeg(std::span<const uint8_t> frame,
                           const std::shared_ptr<plane_pool>& pool = nullptr);

// The tool's own read-only walk of a frame's headers, for diagnosis only: it
// explains in words why the library refused a frame. It skips every APPn and
// COM segment by its length, as the library does, so that a thumbnail inside
// Exif data is never taken for the frame.
struct header_look {
    // The first thing in the frame that the library does not take, as a
    // phrase ("progressive JPEG (SOF2) is not supported"); empty when the walk
    // found nothing wrong.
    std::string problem;
    // FFmpeg's "CS=ITU601" comment: its encoder saw limited-range input, so
    // the frame holds limited-range levels already.
    bool itu601_comment = false;
};
// `headers_only`: stop at the first scan (enough for the comment, and cheap).
header_look look_at_headers(std::span<const uint8_t> frame, bool headers_only = false);
// "DEC_ERR_SAMPLING: 4:4:4 sampling (1x1, 1x1, 1x1) is not supported", or the
// bare code name when the headers give no reason. `decoding`: the code came
// from decode_frame, so headers in order leave the entropy-coded data to blame.
std::string explain_refusal(std::span<const uint8_t> frame, int32_t result, bool decoding = true);

}  // namespace mjtool
