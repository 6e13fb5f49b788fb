// SPDX-License-Identifier: BSD-2-Clause
// The generic path's symbol decoding in its plain form, one 32-bit window
// per symbol through the lane matcher, without tables or a running buffer:
// decode_block is the whole-block reference that the tests compare the
// generic loop's table-driven decoding with. A pattern that matches no
// lane is no code: the block ends there, and the frame fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "huffman/lane_match.h"
#include "idct/coefficient_order.h"
#include "support/bit_window.h"

namespace mjframe {

struct dc_result {
    int16_t difference;
    size_t bit_pos;
    bool no_code;
};

// decode_block's position for a block that met no code.
inline constexpr size_t NO_CODE_POSITION = SIZE_MAX;

inline dc_result decode_dc_difference(const huff_table& dc_table, const uint8_t* segment,
                                      size_t bit_pos) {
    const uint32_t window = load_bit_window(segment, bit_pos);
    const int32_t e = decode_huff_symbol(dc_table, window);
    if (e < 0) return {0, bit_pos, true};
    const int32_t length = dc_table.code_lengths[e];
    const int32_t s = dc_table.symbols[e] & 15;  // the high nibble of a DC symbol is ignored
    const int16_t difference =
        s == 0 ? int16_t{0} : extend_value(value_bits(segment, bit_pos, window, length, s), s);
    return {difference, bit_pos + static_cast<size_t>(length + s), false};
}

struct ac_result {
    int16_t value;
    int32_t run;
    bool end_of_block;
    size_t bit_pos;
    bool no_code;
};

inline ac_result decode_ac_coefficient(const huff_table& ac_table, const uint8_t* segment,
                                       size_t bit_pos) {
    const uint32_t window = load_bit_window(segment, bit_pos);
    const int32_t e = decode_huff_symbol(ac_table, window);
    if (e < 0) return {0, 0, true, bit_pos, true};
    const int32_t length = ac_table.code_lengths[e];
    const int32_t symbol = ac_table.symbols[e];
    const int32_t run = symbol >> 4;
    const int32_t s = symbol & 15;
    if (s > 0) {
        return {extend_value(value_bits(segment, bit_pos, window, length, s), s), run, false,
                bit_pos + static_cast<size_t>(length + s), false};
    }
    // Size 0: ZRL (run 15) skips 16 zeros; every other run ends the block.
    return {0, run, run != 15, bit_pos + static_cast<size_t>(length), false};
}

// Fills `coefs` with one block: the DC difference in coefficient 0 (the
// caller adds the prediction) and the AC coefficients in natural order.
// Returns the bit position just past the block's last symbol, or
// NO_CODE_POSITION when the stream holds a code the tables do not have.
inline size_t decode_block(const huff_table& dc_table, const huff_table& ac_table,
                           const uint8_t* segment, size_t bit_pos, coef_block& coefs) {
    clear_block(coefs);  // coefficient 0 is written next
    const dc_result dc = decode_dc_difference(dc_table, segment, bit_pos);
    if (dc.no_code) return NO_CODE_POSITION;
    coefs.c[0] = dc.difference;
    bit_pos = dc.bit_pos;
    int32_t k = 0;
    for (;;) {
        const ac_result ac = decode_ac_coefficient(ac_table, segment, bit_pos);
        if (ac.no_code) return NO_CODE_POSITION;
        bit_pos = ac.bit_pos;
        // k stays below 79: at most 62 + 1 + 15, caught by the guard entries.
        k += 1 + ac.run;
        coefs.c[zigzag_to_natural[k]] = ac.value;
        if (ac.end_of_block || k >= 63) break;
    }
    return bit_pos;
}

}  // namespace mjframe
