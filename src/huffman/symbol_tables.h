// Per-frame symbol tables of the generic MCU loop: what the first 10 bits
// of a stream decide under a table's lanes, as single symbols and pairs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "api/types.h"
#include "huffman/lane_match.h"
#include "huffman/symbol_words.h"

namespace mjframe {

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

}  // namespace mjframe
