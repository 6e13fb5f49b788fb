// SPDX-License-Identifier: BSD-2-Clause
// The RGB of a decoded frame, as decode_rgb() and decode_frames(rgb=True)
// give it: the visible picture, H x W x 3 bytes, rows packed, through the
// front ends' one converter. Runs without the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "api/inspect.h"
#include "convert/rgb.h"

namespace mjpython {

inline size_t rgb_size(const frame_inspection& g) {
    return static_cast<size_t>(g.width) * static_cast<size_t>(g.height) * 3;
}

// `planes` holds the library's output for a frame of geometry `g`. False
// when memory for the converter's scratch is short (nothing written then).
inline bool planes_to_rgb(const uint8_t* planes, const frame_inspection& g, uint8_t* out) {
    const std::unique_ptr<int16_t[]> scratch(new (std::nothrow)
                                                 int16_t[mjmedia::rgb_scratch_count(g.width)]);
    if (!scratch) return false;
    mjmedia::i420_planes p;
    const size_t aw = static_cast<size_t>(g.aligned_width), ah = static_cast<size_t>(g.aligned_height);
    p.y = planes;
    p.u = planes + aw * ah;
    p.v = p.u + aw / 2 * (ah / 2);
    p.y_stride = aw;
    p.chroma_stride = aw / 2;
    p.width = g.width;
    p.height = g.height;
    mjmedia::convert_rgb_rows(p, 0, g.height, scratch.get(), out, static_cast<size_t>(g.width) * 3);
    return true;
}

}  // namespace mjpython
