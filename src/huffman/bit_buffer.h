// SPDX-License-Identifier: BSD-2-Clause
// A running bit buffer over the entropy-coded data, for the MCU loops of
// both paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_loads.h"

namespace mjframe {

// The stream from position() on, left-aligned in `bits`. Its top `count`
// bits are valid; the bits below them are 0 or the stream's next bits, which
// a refill ORs in again unchanged. Reads 8 bytes at `next`, which is at most
// 8 bytes past the byte of position() (count is at most 63).
struct bit_buffer {
    const uint8_t* segment;
    const uint8_t* next;  // first byte not yet in bits
    uint64_t bits;
    uint32_t count;
    size_t position() const {
        return static_cast<size_t>(next - segment) * 8 - static_cast<size_t>(count);
    }
};

// The buffer's bits with the stream's next bytes added below the valid ones
// (count becomes 56 to 63). The top `count` bits do not change, so a lookup
// on them need not wait for the load, and a decoder that tops up beside
// each lookup keeps the refill off its symbol-to-symbol dependency.
struct refilled {
    uint64_t bits;
    uint32_t count;
};

[[gnu::always_inline]] inline refilled topped_up(bit_buffer& b) {
    const refilled r{b.bits | (load_be64(b.next) >> b.count), b.count | 56};
    b.next += (63 - b.count) >> 3;
    return r;
}

[[gnu::always_inline]] inline void consume(bit_buffer& b, refilled r, uint32_t n) {
    b.bits = r.bits << n;
    b.count = r.count - n;
}

}  // namespace mjframe
