// SPDX-License-Identifier: BSD-2-Clause
// NEON twin of the marker search in marker_scan.cpp: 64 bytes per step,
// the same index for every input. Built on aarch64 when MJFRAME_NEON is on.
#include "parse/marker_scan.h"

#if MJFRAME_USE_NEON

#include <arm_neon.h>

#include <bit>
#include <cstdint>

namespace mjframe {

namespace {

// Four bits per byte of a compare result, byte i in bits 4i..4i+3: the
// narrowing shift keeps the high nibble of each even byte and the low
// nibble of each odd one (lane order is little-endian on aarch64 Linux).
static_assert(std::endian::native == std::endian::little);
inline uint64_t nibble_mask(uint8x16_t eq) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(eq), 4)), 0);
}

}  // namespace

int32_t find_marker_neon(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    const uint8x16_t ff = vdupq_n_u8(0xFF);
    int32_t s = 0;
    // As in the SSE2 form: a block only while more than 64 bytes remain, so
    // each of its bytes has a code byte after it and no load passes the end.
    for (; n - s > 64; s += 64) {
        const uint8_t* b = p + s;
        const uint8x16_t v0 = vld1q_u8(b);
        const uint8x16_t v1 = vld1q_u8(b + 16);
        const uint8x16_t v2 = vld1q_u8(b + 32);
        const uint8x16_t v3 = vld1q_u8(b + 48);
        // 0xFF is the largest byte: the maximum over the block is 0xFF
        // exactly when some byte is.
        if (vmaxvq_u8(vmaxq_u8(vmaxq_u8(v0, v1), vmaxq_u8(v2, v3))) != 0xFF) continue;
        const uint8x16_t group[4] = {v0, v1, v2, v3};
        for (int32_t g = 0; g < 4; ++g) {
            const uint64_t mask = nibble_mask(vceqq_u8(group[g], ff));
            if (mask != 0) return s + 16 * g + std::countr_zero(mask) / 4 + 1;
        }
    }
    // Tail: the last 64 bytes or fewer, one at a time; the range's last byte
    // is not examined.
    for (; s + 1 < n; ++s) {
        if (p[s] == 0xFF) return s + 1;
    }
    return n - 1;
}

}  // namespace mjframe

#endif
