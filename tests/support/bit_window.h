// SPDX-License-Identifier: BSD-2-Clause
// Window reads of the entropy-coded data by bit position, one 32-bit window
// per symbol, as the generic path's reference decoder reads the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mjframe {

// The four bytes from byte bit_pos / 8, big-endian, shifted left by
// bit_pos % 8: the top 25 to 32 bits are stream bits.
inline uint32_t load_bit_window(const uint8_t* segment, size_t bit_pos) {
    uint8_t b[4];
    std::memcpy(b, segment + bit_pos / 8, 4);
    const uint32_t word = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                          (static_cast<uint32_t>(b[2]) << 8) | b[3];
    return word << (bit_pos % 8);
}

// The s value bits after a code of `length` bits at bit_pos. They come from
// the symbol's window when code and value fit its 25 guaranteed stream bits,
// else from a second load at the value bits themselves.
inline uint32_t value_bits(const uint8_t* segment, size_t bit_pos, uint32_t window, int32_t length,
                           int32_t s) {
    if (length + s <= 25) return (window << length) >> (32 - s);
    return load_bit_window(segment, bit_pos + static_cast<size_t>(length)) >> (32 - s);
}

}  // namespace mjframe
