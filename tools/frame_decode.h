// SPDX-License-Identifier: BSD-2-Clause
// The tool's view of one frame: what the headers say (the library's face for
// its consumers, inspect.h, whose path is the one decoding takes) and the
// decoded picture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/inspect.h"
#include "mjmedia/plane_memory.h"

namespace mjtool {

using mjmedia::plane_bytes;
using mjmedia::plane_pool;

enum class decode_path { none, fast, generic };

struct frame_analysis {
    int32_t result = -1;  // of get_frame_properties
    int32_t width = 0, height = 0;
    int32_t sampling_mode = 0;       // get_frame_properties' mode
    // The input's sampling in words: "4:2:0", "4:2:2", or "4:2:2 (luma 2x2,
    // chroma 1x2, FFmpeg's layout)" (mode 0: an MCU of 16x16).
    std::string sampling;
    int32_t restart_interval = 0;    // MCUs per interval; 0: none
    int32_t buffer_size = 0;
    decode_path path = decode_path::none;
    // "no tables", "standard tables", "own tables", "own table selectors";
    // for a refused frame, the code and
    // why (inspect_frame)
    std::string reason;
    // 2: the packet holds two fields, woven into one frame of twice their
    // height (media/fields/fields.h); width and height are the frame's.
    int32_t fields = 1;
};
// `frame_height`: the track's frame height where the container gives one
// (0 for a bare stream), which tells a pair of fields from one picture.
frame_analysis analyze_frame(std::span<const uint8_t> frame, int32_t frame_height = 0);
// "no JPEG frame found", and for a file what it begins with instead (a
// pipe's first bytes are gone by then).
std::string no_frame_message(const std::string& path);
std::string describe(const frame_analysis& a);  // one line, without the result code

// An I420 picture with planes of aligned size; width and height are visible.
struct picture {
    int32_t width = 0, height = 0;
    int32_t aligned_width = 0, aligned_height = 0;
    plane_bytes planes;
    // The output file's bytes when the writer encoded the picture ahead, on
    // a decoding thread (PNG); shared by the frames that repeat it.
    std::shared_ptr<const std::vector<uint8_t>> encoded;
};
// A mid-grey picture (Y, U and V all 128) of the given geometry.
picture grey_like(const picture& geometry);

struct decode_outcome {
    int32_t result = -1;  // library code; -1 when the frame never reached decode_frame
    std::string message;  // mjframe_result_name, or why the frame was not decoded
    picture pic;          // valid when result == DEC_OK
    uint32_t notes = 0;   // inspect_note bits of a decoded frame
};
// The planes are uninitialised memory, from `pool` when given: a refused
// frame costs what the library wrote before refusing, not the buffer its
// header claims.
decode_outcome decode_jpeg(std::span<const uint8_t> frame,
                           const std::shared_ptr<plane_pool>& pool = nullptr,
                           int32_t frame_height = 0);

}  // namespace mjtool
