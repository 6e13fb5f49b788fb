// SPDX-License-Identifier: BSD-2-Clause
// The tool's two commands, as main() hands them their options: `info`
// (info.cpp) and `decode` (decode.cpp). Each returns the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline.h"

namespace mjtool::cli {

struct info_options {
    std::vector<std::string> inputs;
    bool per_frame = false;
    bool decode = false;
    bool quiet = false;  // no notes about damage the readers worked around
};
int run_info(const info_options& o);

struct decode_options {
    std::string input, output, format, fps;
    unsigned threads = 0;
    uint64_t frames = 0;
    bool frames_set = false;
    uint64_t start = 0;
    bool keep_going = false;
    bool no_crop = false;
    bool quiet = false;
    uint64_t memory = default_memory_budget();
    // A frame's compressed bytes (the readers' frame limit) and its decoded
    // picture's I420 buffer; UINT64_MAX: no bound but the library's own.
    uint64_t max_input_size = max_frame_bytes;
    uint64_t max_picture_size = UINT64_MAX;
};
// Ends by the status of the run; a stop signal is the caller's to act on.
int run_decode(decode_options o);

}  // namespace mjtool::cli
