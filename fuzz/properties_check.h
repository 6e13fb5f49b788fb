// SPDX-License-Identifier: BSD-2-Clause
// The rules every accepted frame's reported properties obey, shared by the
// frame fuzz targets: out[] as get_frame_properties fills it (buffer size,
// height, width, the two reserved outputs, sampling mode; six entries). No
// library calls (the helpers are header-only), so that MemorySanitizer
// checks it like the library.
#pragma once

#include <cstdint>

#include "mjframe_helpers.h"

// Null when the properties hold, else what is wrong.
inline const char* properties_problem(const int32_t* out) {
    const int32_t buffer_size = out[0], height = out[1], width = out[2], mode = out[5];
    if (out[3] != 1 || out[4] != 1 || (mode != 0 && mode != 1) || width < 1 || height < 1) {
        return "implausible frame properties";
    }
    const int64_t aligned_w = mjframe_aligned_width(width);
    const int64_t aligned_h = mjframe_aligned_height(height, mode);
    if (aligned_w * aligned_h * 3 / 2 != buffer_size) return "buffer size disagrees with geometry";
    return nullptr;
}
