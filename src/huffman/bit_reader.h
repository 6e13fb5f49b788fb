// Bit reader and coefficient decoding of the generic path. The operations up
// to decode_block are its rules, one 32-bit window per symbol. The MCU loops
// read through a running bit buffer (the fast path's too) and, here, through
// per-frame tables by the next 10 bits derived from those rules; symbols the
// tables leave open go back to them. Everything is inline but that fallback.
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
#if MJFRAME_USE_NEON
#include "huffman/lane_match_neon.h"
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
// earlier table of the same slot; short_count + j then lies past the table's
// entries, at an entry no table may have written (length 0, a symbol of no
// bits) or past all 256 (250 short codes and lane 7, say). Such a match
// decodes as an unmatched code. (A stale short lane i is entry i, which the
// table that wrote the lane also wrote, with its nonzero length.)
inline int32_t long_lane_entry(const huff_table& table, int32_t j) {
    const int32_t e = table.short_count + j;
    return e < table.symbol_count ? e : unmatched_entry(table);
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
#elif MJFRAME_USE_NEON
    return decode_huff_symbol_neon(table, window);
#else
    return decode_huff_symbol_scalar(table, window);
#endif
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

// ---- A running bit buffer, for the MCU loops of both paths

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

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

inline refilled topped_up(bit_buffer& b) {
    const refilled r{b.bits | (load_be64(b.next) >> b.count), b.count | 56};
    b.next += (63 - b.count) >> 3;
    return r;
}

inline void consume(bit_buffer& b, refilled r, uint32_t n) {
    b.bits = r.bits << n;
    b.count = r.count - n;
}

// A symbol resolved by a lookup on the next 10 bits, in one 32-bit word:
// bits 0-7 the bits it takes, code and value (0: not resolved here), bits
// 8-15 its zigzag step, bits 16-31 its value.
inline constexpr uint32_t pack_symbol(int32_t total_bits, int32_t step, int32_t value) {
    return static_cast<uint32_t>(total_bits) | (static_cast<uint32_t>(step) << 8) |
           (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16);
}

// Two symbols by one lookup on the next 10 bits, in one 64-bit word: bits
// 0-7 the bits of both (0: not resolved here), 8-15 the first one's bits,
// 16-23 and 24-31 the two zigzag steps, 32-47 and 48-63 the two values. A
// single symbol has a second step of 0 and its value again, so that a
// second store repeats the first.
inline constexpr uint64_t pair_word(uint32_t total, uint32_t first_bits, uint32_t step1,
                                    uint32_t step2, int32_t value1, int32_t value2) {
    return total | (static_cast<uint64_t>(first_bits) << 8) |
           (static_cast<uint64_t>(step1) << 16) | (static_cast<uint64_t>(step2) << 24) |
           (static_cast<uint64_t>(static_cast<uint16_t>(value1)) << 32) |
           (static_cast<uint64_t>(static_cast<uint16_t>(value2)) << 48);
}

// Whether every index of a 10-bit table that shares the top `known` bits of
// `index` holds the same entry: then a lookup on `known` stream bits with
// zeros after them gives the stream's entry.
template <typename Table>
constexpr bool fixed_by_top_bits(const Table& table, uint32_t index, uint32_t known) {
    const uint32_t span = 1u << (10 - known);
    const uint32_t base = index & ~(span - 1);
    for (uint32_t x = 0; x < span; ++x) {
        if (!(table[base | x] == table[base])) return false;
    }
    return true;
}

// The step that ends a block: past 63 from any position the block reaches.
inline constexpr int32_t END_OF_BLOCK_STEP = 65;

namespace bit_reader_detail {
constexpr std::array<uint8_t, 128> zigzag_bytes() {
    std::array<uint8_t, 128> out{};
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<uint8_t>(zigzag_to_natural[k < 80 ? k : 79]);
    }
    return out;
}
}  // namespace bit_reader_detail

// zigzag_to_natural, one byte per position, with guard entries (all 63) up
// to the furthest position a step can reach: 62 + END_OF_BLOCK_STEP = 127.
inline constexpr std::array<uint8_t, 128> zigzag8 = bit_reader_detail::zigzag_bytes();
static_assert(zigzag8[63] == 63 && zigzag8[79] == 63 && zigzag8[127] == 63 && zigzag8[2] == 8);

// ---- What the first 10 bits of a stream decide

// The short lane that the scan picks for streams beginning with `top8`, or
// -1 when none matches. The matcher's own first-match scan on a window of
// those 8 bits: a short lane is decided by them alone, and when the result
// is not a short lane that matches them, none does (the scan would have
// stopped there first).
inline int32_t short_entry_for(const huff_table& table, uint32_t top8) {
    const int32_t e = decode_huff_symbol(table, top8 << 24);
    const bool short_match = e < std::max(16, table.short_lanes) &&
                             (top8 & table.short_masks[e]) == table.short_codes[e];
    return short_match ? e : -1;
}

// The entry the lane scan gives for every stream that begins with the 10
// bits `prefix` when no short lane matches its top 8 bits, or -1 when the
// bits after them can change it. A long lane whose mask covers at most the
// 10 bits is decided by them; one whose mask reaches further leaves the
// result open once its code agrees with the prefix (it may match, depending
// on the later bits), and is passed over otherwise. Lanes left by an earlier
// table of the slot, in any order of length, are scanned like any other.
inline int32_t long_entry_for(const huff_table& table, uint32_t prefix) {
    const uint32_t top16 = prefix << 6;
    for (int32_t j = 0; j < table.long_lanes; ++j) {
        const uint32_t mask = table.long_masks[j];
        const uint32_t code = table.long_codes[j];
        if ((mask & 0x3F) == 0) {
            if ((top16 & mask) == code) return long_lane_entry(table, j);
        } else if ((top16 & mask & 0xFFC0) == (code & mask & 0xFFC0)) {
            return -1;
        }
    }
    return unmatched_entry(table);
}

inline int32_t entry_for_prefix(const huff_table& table, uint32_t prefix) {
    const int32_t e = short_entry_for(table, prefix >> 2);
    return e >= 0 ? e : long_entry_for(table, prefix);
}

// ---- Per-frame symbol tables of the generic MCU loop

using symbol_table = std::array<uint32_t, 1024>;

// The symbol of entry e for a prefix, or 0 when it does not fit in the 10
// bits (or its code is empty).
inline uint32_t symbol_for(const huff_table& table, bool dc, int32_t e, uint32_t prefix) {
    const int32_t length = table.code_lengths[e];
    const int32_t symbol = table.symbols[e];
    const int32_t size = symbol & 15;
    if (length < 1 || length + size > 10) return 0;
    const int32_t run = symbol >> 4;
    int32_t value = 0;
    if (size > 0) {
        const uint32_t v = (prefix >> (10 - length - size)) & ((1u << size) - 1);
        value = extend_value(v, size);
    }
    int32_t step = 1 + run;
    if (!dc && size == 0 && run != 15) step = END_OF_BLOCK_STEP;
    return pack_symbol(length + size, step, value);
}

// Each 10-bit prefix resolved when the scan's entry is fixed by it, its code
// is not empty and code and value bits fit in the 10 bits. DC entries carry
// the difference; AC entries the zigzag step (run + 1, END_OF_BLOCK_STEP for
// a size-0 symbol other than ZRL) and the value. 0 leaves the symbol to the
// matcher.
inline void build_symbol_table(const huff_table& table, bool dc, symbol_table& out) {
    for (uint32_t top8 = 0; top8 < 256; ++top8) {
        const int32_t short_entry = short_entry_for(table, top8);
        for (uint32_t prefix = top8 << 2; prefix < (top8 + 1) << 2; ++prefix) {
            const int32_t e = short_entry >= 0 ? short_entry : long_entry_for(table, prefix);
            out[prefix] = e < 0 ? 0 : symbol_for(table, dc, e, prefix);
        }
    }
}

using pair_table = std::array<uint64_t, 1024>;

// The AC symbol table in pairs: a symbol other than one that ends the block,
// then, when the bits after it in the 10 decide the next symbol, that one.
// The next symbol's lookup index j has the first symbol's t1 bits as zeros
// at the bottom, so "decide" means: the 2^t1 entries from j on are all the
// same, which the length of the run of equal entries from j tells.
inline void build_pair_table(const symbol_table& symbols, pair_table& out) {
    std::array<uint16_t, 1024> same_from;  // entries from i on equal to entry i
    uint32_t run = 0;
    for (uint32_t i = 1024; i-- > 0;) {
        run = i + 1 < 1024 && symbols[i + 1] == symbols[i] ? run + 1 : 1;
        same_from[i] = static_cast<uint16_t>(run);
    }
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t a = symbols[i];
        const uint32_t t1 = a & 0xFF;
        out[i] = 0;
        if (t1 == 0) continue;
        const uint32_t step1 = (a >> 8) & 0xFF;
        const auto value1 = static_cast<int16_t>(a >> 16);
        out[i] = pair_word(t1, t1, step1, 0, value1, value1);
        if (step1 == END_OF_BLOCK_STEP) continue;
        const uint32_t j = (i << t1) & 1023;
        const uint32_t b = symbols[j];
        const uint32_t t2 = b & 0xFF;
        if (t2 == 0 || t2 > 10 - t1 || same_from[j] < (1u << t1)) continue;
        out[i] = pair_word(t1 + t2, t1, step1, (b >> 8) & 0xFF, value1,
                           static_cast<int16_t>(b >> 16));
    }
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
