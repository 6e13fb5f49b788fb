// SPDX-License-Identifier: BSD-2-Clause
// Big-endian loads of the stream's bytes, the one place they are written.
// Through std::memcpy only: no unaligned or type-punned access, and the
// compilers turn each into one load (and a byte swap on little-endian).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace mjframe {

inline uint32_t load_be16(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

inline uint32_t load_be32(const uint8_t* p) {
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

}  // namespace mjframe
