// SPDX-License-Identifier: BSD-2-Clause
// Per-frame symbol tables of the generic MCU loop: what the first 10 bits
// of a stream decide under a table's lanes, as single symbols and pairs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/types.h"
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

// ---- What the slow path needs for a prefix the symbol tables leave at 0

// A matcher entry as the slow path decodes it: the code length in bits 0-7,
// the symbol in bits 8-15. The length may be 0 (entry 0 of a slot no DHT
// filled), so a word of 0 is a valid entry.
inline uint32_t entry_word(const huff_table& table, int32_t e) {
    return static_cast<uint32_t>(table.code_lengths[e]) |
           (static_cast<uint32_t>(table.symbols[e]) << 8);
}

// Prefixes per Huffman table with a second-level table. Optimised tables
// from cjpeg and FFmpeg open at most 6 (720p and 1080p frames, quality 75
// and 90, both samplings; the standard luminance AC table opens 5); a
// hostile DHT can open all 1024, and those past the cap keep the matcher.
// A power of two, so that a mask keeps any index inside.
inline constexpr int32_t SECOND_LEVEL_CAP = 16;
static_assert((SECOND_LEVEL_CAP & (SECOND_LEVEL_CAP - 1)) == 0);

// The matcher reads at most the top 16 bits of its window, so the 6 bits
// after an open prefix decide the entry: one entry word per value of them.
struct second_level {
    std::array<std::array<uint16_t, 64>, SECOND_LEVEL_CAP> entries;
    int32_t count;
};

// A slow word, in the bits a table word leaves free when its low byte is 0
// (unresolved): SLOW_DIRECT with the entry word in bits 16-31 when the
// prefix fixes the entry (but its code and value bits do not fit in the 10,
// or its code is empty); SLOW_SECOND with a second-level index in bits 16-23
// when the entry depends on later bits; neither when only the matcher can
// tell.
inline constexpr uint32_t SLOW_DIRECT = 1u << 8;
inline constexpr uint32_t SLOW_SECOND = 1u << 9;

// The slow word of a prefix whose scan entry is e (-1: open). Open prefixes
// get second-level tables in increasing order, so that under the cap the
// shorter, more frequent codes keep them.
inline uint32_t slow_word_for(const huff_table& table, int32_t e, uint32_t prefix,
                              second_level& second) {
    if (e >= 0) return SLOW_DIRECT | (entry_word(table, e) << 16);
    if (second.count >= SECOND_LEVEL_CAP) return 0;
    auto& sub = second.entries[static_cast<size_t>(second.count)];
    for (uint32_t s = 0; s < 64; ++s) {
        sub[s] = static_cast<uint16_t>(
            entry_word(table, decode_huff_symbol(table, ((prefix << 6) | s) << 16)));
    }
    return SLOW_SECOND | (static_cast<uint32_t>(second.count++) << 16);
}

// The entry word that a slow word gives for a stream whose top 16 bits are
// `top16`, or -1 when it leaves the symbol to the matcher.
inline int32_t slow_entry(uint32_t word, const second_level& second, uint32_t top16) {
    if ((word & SLOW_DIRECT) != 0) return static_cast<int32_t>(word >> 16);
    if ((word & SLOW_SECOND) == 0) return -1;
    const uint32_t index = (word >> 16) & (SECOND_LEVEL_CAP - 1);
    return second.entries[index][top16 & 63];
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
// a size-0 symbol other than ZRL) and the value. An unresolved prefix gets
// its slow word when `second` is given (and the second level is rebuilt),
// else 0, which leaves the symbol to the matcher.
inline void build_symbol_table(const huff_table& table, bool dc, symbol_table& out,
                               second_level* second = nullptr) {
    if (second != nullptr) second->count = 0;
    for (uint32_t top8 = 0; top8 < 256; ++top8) {
        const int32_t short_entry = short_entry_for(table, top8);
        for (uint32_t prefix = top8 << 2; prefix < (top8 + 1) << 2; ++prefix) {
            const int32_t e = short_entry >= 0 ? short_entry : long_entry_for(table, prefix);
            uint32_t word = e < 0 ? 0 : symbol_for(table, dc, e, prefix);
            if (word == 0 && second != nullptr) word = slow_word_for(table, e, prefix, *second);
            out[prefix] = word;
        }
    }
}

using pair_table = std::array<pair_entry, 1024>;

// The AC symbol table in pairs: a symbol other than one that ends the block,
// then, when the bits after it in the 10 decide the next symbol, that one.
// An unresolved symbol keeps its word (a slow word, or 0).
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
        if (t1 == 0) {
            out[i] = slow_pair_entry(a);
            continue;
        }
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
