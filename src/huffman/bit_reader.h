// Bit reader and coefficient decoding of the generic path. Everything is
// inline: the MCU loop runs symbol matching, value extension and placement
// without a call per symbol.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/types.h"
#include "idct/coefficient_order.h"

#if MJFRAME_USE_SSE2
#include <emmintrin.h>
#endif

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

// A pattern that matches no lane (an invalid code, or a slot no DHT filled)
// decodes as the last short code, entry short_count - 1. Without short codes
// it decodes as entry 0, which in an unfilled slot is all zeros: length 0,
// symbol 0, i.e. a zero DC difference or an end of block that consumes no
// bits. Every index stays inside the table and every block still ends.
inline int32_t unmatched_entry(const huff_table& table) {
    return table.short_count > 0 ? table.short_count - 1 : 0;
}

// Entry of a match in long lane j. A build writes only its own lanes, so a
// lane past long_count (but inside long_lanes) can hold a code left by an
// earlier table of the same slot, and short_count + j can then point past the
// 256 entries (250 short codes and lane 7, say). Such a match decodes as an
// unmatched code.
inline int32_t long_lane_entry(const huff_table& table, int32_t j) {
    const int32_t e = table.short_count + j;
    return e < 256 ? e : unmatched_entry(table);
}

// First-match scan: max(16, short_lanes) short lanes on the top 8 bits, then
// long_lanes long lanes on the top 16 bits.
inline int32_t decode_huff_symbol_scalar(const huff_table& table, uint32_t window) {
    const auto top8 = static_cast<uint8_t>(window >> 24);
    const int32_t short_lanes = std::max(16, table.short_lanes);
    for (int32_t i = 0; i < short_lanes; ++i) {
        if ((top8 & table.short_masks[i]) == table.short_codes[i]) return i;
    }
    const auto top16 = static_cast<uint16_t>(window >> 16);
    for (int32_t j = 0; j < table.long_lanes; ++j) {
        if ((top16 & table.long_masks[j]) == table.long_codes[j]) return long_lane_entry(table, j);
    }
    return unmatched_entry(table);
}

#if MJFRAME_USE_SSE2
// 16 short lanes per compare, 8 long lanes per compare; the lowest set bit
// of the compare mask is the first matching lane. The lane arrays sit at
// 16-byte-aligned offsets of a 16-byte-aligned table.
inline int32_t decode_huff_symbol_sse2(const huff_table& table, uint32_t window) {
    const __m128i top8 = _mm_set1_epi8(static_cast<char>(window >> 24));
    const int32_t short_lanes = std::max(16, table.short_lanes);
    for (int32_t i = 0; i < short_lanes; i += 16) {
        const __m128i codes = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.short_codes[i]));
        const __m128i masks = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.short_masks[i]));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(top8, masks), codes));
        if (hits != 0) return i + std::countr_zero(static_cast<unsigned>(hits));
    }
    const __m128i top16 = _mm_set1_epi16(static_cast<short>(window >> 16));
    for (int32_t j = 0; j < table.long_lanes; j += 8) {
        const __m128i codes = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.long_codes[j]));
        const __m128i masks = _mm_load_si128(reinterpret_cast<const __m128i*>(&table.long_masks[j]));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(top16, masks), codes));
        // Two mask bits per 16-bit lane.
        if (hits != 0) return long_lane_entry(table, j + std::countr_zero(static_cast<unsigned>(hits)) / 2);
    }
    return unmatched_entry(table);
}
#endif

inline int32_t decode_huff_symbol(const huff_table& table, uint32_t window) {
#if MJFRAME_USE_SSE2
    return decode_huff_symbol_sse2(table, window);
#else
    return decode_huff_symbol_scalar(table, window);
#endif
}

// EXTEND of T.81 F.2.2.1 for an s-bit field v, 1 <= s <= 15.
inline int16_t extend_value(uint32_t v, int32_t s) {
    const auto value = static_cast<int32_t>(v);
    return static_cast<int16_t>(value < (1 << (s - 1)) ? value + 1 - (1 << s) : value);
}

// The s value bits after a code of `length` bits at bit_pos. They come from
// the symbol's window when code and value fit its 25 guaranteed stream bits,
// else from a second load at the value bits themselves.
inline uint32_t value_bits(const uint8_t* segment, size_t bit_pos, uint32_t window, int32_t length,
                           int32_t s) {
    if (length + s <= 25) return (window << length) >> (32 - s);
    return load_bit_window(segment, bit_pos + static_cast<size_t>(length)) >> (32 - s);
}

struct dc_result {
    int16_t difference;
    size_t bit_pos;
};

inline dc_result decode_dc_difference(const huff_table& dc_table, const uint8_t* segment,
                                      size_t bit_pos) {
    const uint32_t window = load_bit_window(segment, bit_pos);
    const int32_t e = decode_huff_symbol(dc_table, window);
    const int32_t length = dc_table.code_lengths[e];
    const int32_t s = dc_table.symbols[e] & 15;  // the high nibble of a DC symbol is ignored
    const int16_t difference =
        s == 0 ? int16_t{0} : extend_value(value_bits(segment, bit_pos, window, length, s), s);
    return {difference, bit_pos + static_cast<size_t>(length + s)};
}

struct ac_result {
    int16_t value;
    int32_t run;
    bool end_of_block;
    size_t bit_pos;
};

inline ac_result decode_ac_coefficient(const huff_table& ac_table, const uint8_t* segment,
                                       size_t bit_pos) {
    const uint32_t window = load_bit_window(segment, bit_pos);
    const int32_t e = decode_huff_symbol(ac_table, window);
    const int32_t length = ac_table.code_lengths[e];
    const int32_t symbol = ac_table.symbols[e];
    const int32_t run = symbol >> 4;
    const int32_t s = symbol & 15;
    if (s > 0) {
        return {extend_value(value_bits(segment, bit_pos, window, length, s), s), run, false,
                bit_pos + static_cast<size_t>(length + s)};
    }
    // Size 0: ZRL (run 15) skips 16 zeros; every other run ends the block.
    return {0, run, run != 15, bit_pos + static_cast<size_t>(length)};
}

// Per-frame shortcut for the common symbols: indexed by the next 10 bits, it
// holds the result of decode_dc_difference / decode_ac_coefficient for every
// symbol whose code is short (matched on the top 8 bits, so the first-match
// rule of the lanes decides it exactly as the scan would) and whose code and
// value bits fit in those 10 bits. total_bits 0 sends the symbol to the full
// decode. Derived from the matcher itself, it cannot disagree with it.
struct symbol_shortcut {
    uint8_t total_bits;  // code plus value bits; 0: not resolved here
    uint8_t run;
    uint8_t end_of_block;
    uint8_t reserved;
    int16_t value;
};

using shortcut_table = std::array<symbol_shortcut, 1024>;

inline void build_symbol_shortcuts(const huff_table& table, bool dc, shortcut_table& out) {
    for (uint32_t top8 = 0; top8 < 256; ++top8) {
        const uint32_t window = top8 << 24;
        const int32_t e = decode_huff_symbol(table, window);
        // Only a short-lane match depends on the top 8 bits alone.
        const bool short_match = ((top8 & table.short_masks[e]) == table.short_codes[e]) &&
                                 e < std::max(16, table.short_lanes);
        const int32_t length = table.code_lengths[e];
        const int32_t symbol = table.symbols[e];
        const int32_t size = symbol & 15;
        const int32_t run = dc ? 0 : symbol >> 4;
        for (uint32_t low = 0; low < 4; ++low) {
            const uint32_t index = (top8 << 2) | low;
            symbol_shortcut entry{};
            if (short_match && length >= 1 && length + size <= 10) {
                entry.total_bits = static_cast<uint8_t>(length + size);
                entry.run = static_cast<uint8_t>(run);
                if (size > 0) {
                    const uint32_t v = (index >> (10 - length - size)) & ((1u << size) - 1);
                    entry.value = extend_value(v, size);
                } else {
                    entry.end_of_block = !dc && run != 15;
                }
            }
            out[index] = entry;
        }
    }
}

// decode_block with shortcut tables for the two Huffman tables; `has_ac`
// tells whether any AC coefficient is nonzero.
inline size_t decode_block_with_shortcuts(const huff_table& dc_table, const huff_table& ac_table,
                                          const shortcut_table& dc_short,
                                          const shortcut_table& ac_short, const uint8_t* segment,
                                          size_t bit_pos, coef_block& coefs, bool& has_ac) {
    clear_block(coefs);
    {
        const symbol_shortcut e = dc_short[load_bit_window(segment, bit_pos) >> 22];
        if (e.total_bits != 0) {
            coefs.c[0] = e.value;
            bit_pos += e.total_bits;
        } else {
            const dc_result dc = decode_dc_difference(dc_table, segment, bit_pos);
            coefs.c[0] = dc.difference;
            bit_pos = dc.bit_pos;
        }
    }
    int32_t k = 0;
    int32_t any = 0;
    for (;;) {
        const symbol_shortcut e = ac_short[load_bit_window(segment, bit_pos) >> 22];
        int32_t run;
        int16_t value;
        bool end_of_block;
        if (e.total_bits != 0) {
            run = e.run;
            value = e.value;
            end_of_block = e.end_of_block != 0;
            bit_pos += e.total_bits;
        } else {
            const ac_result ac = decode_ac_coefficient(ac_table, segment, bit_pos);
            run = ac.run;
            value = ac.value;
            end_of_block = ac.end_of_block;
            bit_pos = ac.bit_pos;
        }
        k += 1 + run;  // at most 62 + 1 + 15, caught by the guard entries
        coefs.c[zigzag_to_natural[k]] = value;
        any |= value;
        if (end_of_block || k >= 63) break;
    }
    has_ac = any != 0;
    return bit_pos;
}

// Fills `coefs` with one block: the DC difference in coefficient 0 (the
// caller adds the prediction) and the AC coefficients in natural order.
// Returns the bit position just past the block's last symbol.
inline size_t decode_block(const huff_table& dc_table, const huff_table& ac_table,
                           const uint8_t* segment, size_t bit_pos, coef_block& coefs) {
    clear_block(coefs);  // coefficient 0 is written next
    const dc_result dc = decode_dc_difference(dc_table, segment, bit_pos);
    coefs.c[0] = dc.difference;
    bit_pos = dc.bit_pos;
    int32_t k = 0;
    for (;;) {
        const ac_result ac = decode_ac_coefficient(ac_table, segment, bit_pos);
        bit_pos = ac.bit_pos;
        // k stays below 79: at most 62 + 1 + 15, caught by the guard entries.
        k += 1 + ac.run;
        coefs.c[zigzag_to_natural[k]] = ac.value;
        if (ac.end_of_block || k >= 63) break;
    }
    return bit_pos;
}

}  // namespace mjframe
