// SPDX-License-Identifier: BSD-2-Clause
// Marker search (T.81 B.1.1.2: a marker is 0xFF followed by a code byte),
// the reference variant: every other one gives its index for every input.
#include <cstddef>
#include <cstring>

#include "parse/marker_scan.h"

namespace mjframe {

int32_t find_marker_scalar(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    // Only bytes 0..n-2 can start a marker: a code byte must follow inside the range.
    const void* hit = std::memchr(p, 0xFF, static_cast<size_t>(n - 1));
    if (hit == nullptr) return n - 1;
    return static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p) + 1;
}

}  // namespace mjframe
