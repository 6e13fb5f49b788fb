// SPDX-License-Identifier: BSD-2-Clause
// Per-frame symbol tables of the generic MCU loop: what the first 10 bits
// of a stream decide under a table's lanes, as single symbols and pairs.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/types.h"
#include "huffman/lane_entries.h"
#include "huffman/symbol_words.h"

namespace mjframe {

// ---- What the first 10 bits of a stream decide

// Calls fill(lo, hi) over the values v of `width` bits with
// (v & mask) == code, in increasing order: one range when the mask keeps only
// high bits (every lane a build writes), one value at a time otherwise.
template <typename Fill>
inline void for_each_matching(uint32_t mask, uint32_t code, int32_t width, Fill fill) {
    const uint32_t all = (1u << width) - 1;
    const uint32_t free_bits = ~mask & all;
    if ((code & ~mask & all) != 0 || code > all) return;  // matches no value
    if ((free_bits & (free_bits + 1)) == 0) {
        fill(code, (code | free_bits) + 1);
        return;
    }
    for (uint32_t v = 0; v <= all; ++v) {
        if ((v & mask) == code) fill(v, v + 1);
    }
}

// ---- What the slow path needs for a prefix the symbol tables leave at 0

// A matcher entry as the slow path decodes it: the code length in bits 0-7,
// the symbol in bits 8-15. Every entry of a table has a code of 1 to 16
// bits, so a length of 0 (the word 0) means no code: the frame fails.
inline constexpr uint32_t NO_CODE_WORD = 0;

inline uint32_t entry_word(const huff_table& table, int32_t e) {
    if (e < 0) return NO_CODE_WORD;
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

// The scan entry of a prefix that the bits after it decide (open).
inline constexpr int32_t OPEN_ENTRY = -1;
static_assert(OPEN_ENTRY != NO_CODE_ENTRY);

// The slow word of a prefix whose scan entry is e (OPEN_ENTRY: open; no code
// gives SLOW_DIRECT with NO_CODE_WORD). Open prefixes
// get second-level tables in increasing order, so that under the cap the
// shorter, more frequent codes keep them. An open prefix matches no short
// lane, so its 6 following bits go to the long lanes alone: each lane that
// agrees with the prefix fills the values it matches, last lane first.
inline uint32_t slow_word_for(const huff_table& table, int32_t e, uint32_t prefix,
                              second_level& second) {
    if (e != OPEN_ENTRY) return SLOW_DIRECT | (entry_word(table, e) << 16);
    if (second.count >= SECOND_LEVEL_CAP) return 0;
    auto& sub = second.entries[static_cast<size_t>(second.count)];
    sub.fill(static_cast<uint16_t>(entry_word(table, unmatched_entry(table))));
    const uint32_t top16 = prefix << 6;
    for (int32_t j = table.long_lanes; j-- > 0;) {
        const uint32_t mask = table.long_masks[j];
        const uint32_t code = table.long_codes[j];
        if ((code & ~mask & 0xFFFF) != 0 || (top16 & mask) != (code & 0xFFC0)) continue;
        const auto word = static_cast<uint16_t>(entry_word(table, long_lane_entry(table, j)));
        for_each_matching(mask & 63, code & 63, 6, [&](uint32_t lo, uint32_t hi) {
            std::fill(sub.begin() + lo, sub.begin() + hi, word);
        });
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

// What the symbol word of entry e is for every prefix it covers: all but the
// value bits, which sit `shift` bits above the prefix's bottom; a base of 0
// when code and value bits do not fit in the 10 (or the code is empty).
struct symbol_shape {
    uint32_t base;
    int32_t size;
    int32_t shift;
};

inline symbol_shape shape_of(const huff_table& table, bool dc, int32_t e) {
    if (e < 0) return {0, 0, 0};  // no code: the slow path fails it
    const int32_t length = table.code_lengths[e];
    const int32_t symbol = table.symbols[e];
    const int32_t size = symbol & 15;
    if (length < 1 || length + size > 10) return {0, 0, 0};
    const int32_t run = symbol >> 4;
    int32_t step = 1 + run;
    if (!dc && size == 0 && run != 15) step = END_OF_BLOCK_STEP;
    return {pack_symbol(length + size, step, 0), size, 10 - length - size};
}

inline uint32_t word_of(const symbol_shape& shape, uint32_t prefix) {
    if (shape.base == 0 || shape.size == 0) return shape.base;
    const uint32_t v = (prefix >> shape.shift) & ((1u << shape.size) - 1);
    return shape.base | pack_symbol(0, 0, extend_value(v, shape.size));
}

// The symbol of entry e for a prefix, or 0 when it does not fit in the 10
// bits (or its code is empty).
inline uint32_t symbol_for(const huff_table& table, bool dc, int32_t e, uint32_t prefix) {
    return word_of(shape_of(table, dc, e), prefix);
}

// Fills out[lo, hi) with entry e's words for the prefixes there: its symbol
// where code and value bits fit in the 10, else its slow word when `second`
// is given (0 without one). The word changes only with the value bits: runs
// of 2^shift prefixes.
inline void fill_entry_words(const huff_table& table, bool dc, int32_t e, uint32_t lo, uint32_t hi,
                             symbol_table& out, bool slow_words) {
    const symbol_shape shape = shape_of(table, dc, e);
    if (shape.base == 0) {
        std::fill(out.begin() + lo, out.begin() + hi,
                  slow_words ? SLOW_DIRECT | (entry_word(table, e) << 16) : 0);
        return;
    }
    const uint32_t run = 1u << shape.shift;
    for (uint32_t p = lo; p < hi;) {
        const uint32_t end = std::min(hi, (p | (run - 1)) + 1);
        std::fill(out.begin() + p, out.begin() + end, word_of(shape, p));
        p = end;
    }
}

// Each 10-bit prefix resolved when the scan's entry is fixed by it, its code
// is not empty and code and value bits fit in the 10 bits. DC entries carry
// the difference; AC entries the zigzag step (run + 1, END_OF_BLOCK_STEP for
// a size-0 symbol other than ZRL) and the value. An unresolved prefix gets
// its slow word when `second` is given (and the second level is rebuilt),
// else 0, which leaves the symbol to the matcher.
//
// Built from the lanes, not by scanning every prefix: the scan's entry for a
// prefix is the first short lane that matches its top 8 bits; else the first
// long lane that either matches it within the 10 bits (a code of at most 10
// bits) or, reaching past them, agrees with it, which leaves the entry open;
// else no code. So the no-code words go everywhere,
// then each long lane's over the prefixes it hits, then each short lane's,
// each kind last lane first: the first lane that hits a prefix writes it
// last. Lanes of an earlier table (in a set made by hand: a build replaces
// the slot whole) are written like any other. Open prefixes get their
// second levels at the end, in order.
inline void build_symbol_table_from_lanes(const huff_table& table, bool dc, symbol_table& out,
                                          second_level* second = nullptr) {
    // Marks an open prefix until the end; no symbol or slow word equals it.
    constexpr uint32_t OPEN = SLOW_SECOND;
    uint32_t open_from = 1024;  // every open prefix lies in [open_from, open_to)
    uint32_t open_to = 0;
    const auto put = [&](int32_t e, uint32_t lo, uint32_t hi) {
        const auto from = out.begin() + lo;
        const auto to = out.begin() + hi;
        if (e == OPEN_ENTRY) {
            std::fill(from, to, second != nullptr ? OPEN : 0);
            open_from = std::min(open_from, lo);
            open_to = std::max(open_to, hi);
            return;
        }
        fill_entry_words(table, dc, e, lo, hi, out, second != nullptr);
    };
    put(unmatched_entry(table), 0, 1024);
    for (int32_t j = table.long_lanes; j-- > 0;) {
        const uint32_t mask = table.long_masks[j];
        const uint32_t code = table.long_codes[j];
        const bool within_ten = (mask & 0x3F) == 0;
        if (within_ten && (code & 0x3F) != 0) continue;  // matches no prefix
        const int32_t e = within_ten ? long_lane_entry(table, j) : OPEN_ENTRY;
        for_each_matching(mask >> 6, (within_ten ? code : code & mask) >> 6, 10,
                          [&](uint32_t lo, uint32_t hi) { put(e, lo, hi); });
    }
    for (int32_t i = std::max(16, table.short_lanes); i-- > 0;) {
        for_each_matching(table.short_masks[i], table.short_codes[i], 8,
                          [&](uint32_t lo, uint32_t hi) { put(i, 4 * lo, 4 * hi); });
    }
    if (second == nullptr) return;
    second->count = 0;
    for (uint32_t prefix = open_from; prefix < open_to; ++prefix) {
        if (out[prefix] == OPEN) out[prefix] = slow_word_for(table, OPEN_ENTRY, prefix, *second);
    }
}

// Whether a table decodes by its canonical codes alone: its entries have
// nondecreasing lengths 1..16 that fit the code space, short and long lanes
// hold exactly their codes, and every other lane the matcher reads matches
// nothing. Every slot a build (or the standard copy) filled passes, since a
// build replaces the slot whole; a set made by hand with lanes of an earlier
// table left behind fails by them, and decodes by its lanes.
inline bool decodes_by_its_codes(const huff_table& table) {
    const int32_t n = table.symbol_count;
    if (n < 0 || n > 256 || table.short_count < 0 || table.long_count < 0 ||
        table.short_count + table.long_count != n || table.short_count > 256 ||
        table.long_count > 256 || table.short_lanes > 256 || table.long_lanes > 256 ||
        table.short_lanes < table.short_count || table.long_lanes < table.long_count) {
        return false;
    }
    uint32_t code = 0;
    int32_t previous = 0;
    for (int32_t e = 0; e < n; ++e) {
        const int32_t length = table.code_lengths[e];
        if (length < previous || length < 1 || length > 16) return false;
        if (e > 0) code = (code + 1) << (length - previous);
        previous = length;
        if (code >= (1u << length)) return false;  // overfilled code space
        if (e < table.short_count) {
            if (length > 8 || table.short_codes[e] != static_cast<uint8_t>(code << (8 - length)) ||
                table.short_masks[e] != static_cast<uint8_t>(0xFFu << (8 - length))) {
                return false;
            }
        } else {
            const int32_t j = e - table.short_count;
            if (length <= 8 ||
                table.long_codes[j] != static_cast<uint16_t>(code << (16 - length)) ||
                table.long_masks[j] != static_cast<uint16_t>(0xFFFFu << (16 - length))) {
                return false;
            }
        }
    }
    for (int32_t i = table.short_count; i < std::max(16, table.short_lanes); ++i) {
        if ((table.short_codes[i] & ~table.short_masks[i] & 0xFF) == 0) return false;
    }
    for (int32_t j = table.long_count; j < table.long_lanes; ++j) {
        if ((table.long_codes[j] & ~table.long_masks[j] & 0xFFFF) == 0) return false;
    }
    return true;
}

// Where the words of a symbol table may change: region r covers prefixes
// [start[r], start[r + 1]), start[count] is 1024. Each code's value runs,
// open prefixes and the unmatched rest are regions of their own, with one
// word each, except that a code whose symbols take all 10 bits is one
// region of words that differ only in their values.
struct symbol_regions {
    std::array<uint16_t, 1025> start;
    int32_t count;
};

// build_symbol_table_from_lanes for a table that decodes by its codes, from
// the codes: in code order each code of up to 10 bits covers the next
// 2^(10 - length) prefixes, longer codes open the prefix of their first 10
// bits (its second level takes their ranges of the 6 bits after), and the
// prefixes after the last code match nothing (the unmatched entry). Every
// word is written once, in increasing order, and the regions are recorded.
inline void build_symbol_table_from_codes(const huff_table& table, bool dc, symbol_table& out,
                                          second_level* second, symbol_regions& regions) {
    const bool slow_words = second != nullptr;
    if (second != nullptr) second->count = 0;
    regions.count = 0;
    const auto region = [&](uint32_t lo) {
        regions.start[static_cast<size_t>(regions.count++)] = static_cast<uint16_t>(lo);
    };
    // Value runs are regions too: one per 2^shift prefixes of a fitting word.
    const auto fill_regions = [&](int32_t e, uint32_t lo, uint32_t hi) {
        const symbol_shape shape = shape_of(table, dc, e);
        if (shape.base == 0 || shape.size == 0) {
            region(lo);
            fill_entry_words(table, dc, e, lo, hi, out, slow_words);
            return;
        }
        if (shape.shift == 0) {
            // All 10 bits taken: a word per prefix, and one region, as no
            // pair is made with such a symbol.
            region(lo);
            const uint32_t mask = (1u << shape.size) - 1;
            for (uint32_t p = lo; p < hi; ++p) {
                out[p] = shape.base | pack_symbol(0, 0, extend_value(p & mask, shape.size));
            }
            return;
        }
        const uint32_t run = 1u << shape.shift;
        for (uint32_t p = lo; p < hi;) {
            const uint32_t end = std::min(hi, (p | (run - 1)) + 1);
            region(p);
            const uint32_t word = word_of(shape, p);
            for (uint32_t q = p; q < end; ++q) out[q] = word;
            p = end;
        }
    };
    const uint16_t unmatched_word =
        static_cast<uint16_t>(entry_word(table, unmatched_entry(table)));
    uint32_t next = 0;  // the first prefix not yet written
    uint32_t code = 0;
    int32_t previous = 0;
    int32_t open = -1;  // the open prefix being filled
    std::array<uint16_t, 64>* sub = nullptr;
    for (int32_t e = 0; e < table.symbol_count; ++e) {
        const int32_t length = table.code_lengths[e];
        if (e > 0) code = (code + 1) << (length - previous);
        previous = length;
        if (length <= 10) {
            const uint32_t lo = code << (10 - length);
            next = lo + (1u << (10 - length));
            fill_regions(e, lo, next);
            continue;
        }
        const auto prefix = static_cast<int32_t>(code >> (length - 10));
        if (prefix != open) {
            open = prefix;
            region(static_cast<uint32_t>(prefix));
            next = static_cast<uint32_t>(prefix) + 1;
            sub = nullptr;
            if (second != nullptr && second->count < SECOND_LEVEL_CAP) {
                sub = &second->entries[static_cast<size_t>(second->count)];
                sub->fill(unmatched_word);
                out[static_cast<size_t>(prefix)] =
                    SLOW_SECOND | (static_cast<uint32_t>(second->count++) << 16);
            } else {
                out[static_cast<size_t>(prefix)] = 0;
            }
        }
        if (sub != nullptr) {
            const uint32_t lo = (code << (16 - length)) & 63;
            std::fill(sub->begin() + lo, sub->begin() + lo + (1u << (16 - length)),
                      static_cast<uint16_t>(entry_word(table, e)));
        }
    }
    if (next < 1024) fill_regions(unmatched_entry(table), next, 1024);
    regions.start[static_cast<size_t>(regions.count)] = 1024;
}

// Each 10-bit prefix's symbol word as build_symbol_table_from_lanes gives
// it, from the codes where the table decodes by them.
inline void build_symbol_table(const huff_table& table, bool dc, symbol_table& out,
                               second_level* second = nullptr) {
    if (decodes_by_its_codes(table)) {
        symbol_regions regions;
        build_symbol_table_from_codes(table, dc, out, second, regions);
    } else {
        build_symbol_table_from_lanes(table, dc, out, second);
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
    uint32_t run = 1;
    same_from[1023] = 1;
    for (uint32_t i = 1023; i-- > 0;) {
        run = symbols[i + 1] == symbols[i] ? run + 1 : 1;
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

// build_pair_table for the symbol table of a table that decodes by its
// codes, from its regions: every pair entry written once, run by run.
// Region boundaries are what makes "the next symbol is decided" cheap: the
// 2^t1 entries from j on (j a multiple of 2^t1) are one word exactly when j
// lies in a region whose word fits in 10 - t1 bits, since such a region is
// a code's value run of 2^(10 - t2) >= 2^t1 aligned prefixes (or the
// unmatched rest, which runs to the end). So for each t1 the decided next
// symbols are the regions whose words fit in 10 - t1 bits, as ranges of
// j / 2^t1; a region whose word fits in 10 - t1 bits fits in 10 - (t1 - 1),
// so each t1's list is taken from the one before.
inline void build_pair_table_from_regions(const symbol_table& symbols,
                                          const symbol_regions& regions, pair_table& out) {
    struct decided {
        uint16_t lo;  // in j / 2^t1
        uint16_t hi;
        uint32_t word;
    };
    // At most 2^(10 - t1) ranges for t1, one block each at least: 1023 in all.
    std::array<decided, 1024> lists;
    std::array<int32_t, 11> list_start{};
    int32_t count = 0;
    list_start[1] = 0;
    for (int32_t r = 0; r < regions.count; ++r) {
        const uint32_t lo = regions.start[static_cast<size_t>(r)];
        const uint32_t hi = regions.start[static_cast<size_t>(r) + 1];
        const uint32_t word = symbols[lo];
        const uint32_t t2 = word & 0xFF;
        if (t2 == 0 || t2 > 9 || (lo + 1) / 2 >= hi / 2) continue;
        lists[static_cast<size_t>(count++)] = {static_cast<uint16_t>((lo + 1) / 2),
                                               static_cast<uint16_t>(hi / 2), word};
    }
    for (uint32_t t1 = 2; t1 <= 9; ++t1) {
        list_start[t1] = count;
        for (int32_t q = list_start[t1 - 1]; q < list_start[t1]; ++q) {
            const decided d = lists[static_cast<size_t>(q)];
            const uint32_t lo = (d.lo + 1u) / 2;
            const uint32_t hi = d.hi / 2u;
            if ((d.word & 0xFF) > 10 - t1 || lo >= hi) continue;
            lists[static_cast<size_t>(count++)] = {static_cast<uint16_t>(lo),
                                                   static_cast<uint16_t>(hi), d.word};
        }
    }
    list_start[10] = count;

    // The next symbols for each t1 as one 8-byte entry per j / 2^t1: a
    // decided one as its bits, step and value in the fields of a pair's
    // second half (all else 0), an undecided one as 0. Made the first time
    // a first symbol of t1 bits needs them: t1 = 1 at 0 (512 entries),
    // t1 = 2 at 512 (256), ..., 1022 in all.
    std::array<uint64_t, 1024> next;
    uint32_t made = 0;  // bit t1: next symbols for t1 made
    const auto next_for = [&](uint32_t t1) {
        const size_t at = 1024 - (2048u >> t1);
        uint64_t* first = next.data() + at;
        if ((made & (1u << t1)) == 0) {
            made |= 1u << t1;
            std::fill(first, first + (1024 >> t1), uint64_t{0});
            for (int32_t q = list_start[t1]; q < list_start[t1 + 1]; ++q) {
                const decided d = lists[static_cast<size_t>(q)];
                std::fill(first + d.lo, first + d.hi,
                          std::bit_cast<uint64_t>(pair_word(d.word & 0xFF, 0, 0,
                                                            (d.word >> 8) & 0xFF, 0,
                                                            static_cast<int16_t>(d.word >> 16))));
            }
        }
        return first;
    };

    for (int32_t r = 0; r < regions.count; ++r) {
        const uint32_t lo = regions.start[static_cast<size_t>(r)];
        const uint32_t hi = regions.start[static_cast<size_t>(r) + 1];
        const uint32_t a = symbols[lo];
        const uint32_t t1 = a & 0xFF;
        if (t1 == 0) {
            std::fill(out.begin() + lo, out.begin() + hi, slow_pair_entry(a));
            continue;
        }
        if (t1 >= 10) {
            for (uint32_t i = lo; i < hi; ++i) {
                const uint32_t w = symbols[i];
                const auto v = static_cast<int16_t>(w >> 16);
                out[i] = pair_word(t1, t1, (w >> 8) & 0xFF, 0, v, v);
            }
            continue;
        }
        const uint32_t step1 = (a >> 8) & 0xFF;
        const auto value1 = static_cast<int16_t>(a >> 16);
        const pair_entry single = pair_word(t1, t1, step1, 0, value1, value1);
        if (step1 == END_OF_BLOCK_STEP) {
            std::fill(out.begin() + lo, out.begin() + hi, single);
            continue;
        }
        // Entry i looks its next symbol up at j = (i mod 2^(10 - t1)) * 2^t1.
        // The first symbol's fields added to a decided second half give the
        // pair (no field carries: bits 10 + 10 at most, other fields 0 in one
        // of the two).
        const uint64_t* second = next_for(t1);
        const uint32_t period_mask = (1024u >> t1) - 1;
        const uint64_t first_half = std::bit_cast<uint64_t>(pair_word(t1, t1, step1, 0, value1, 0));
        const uint64_t alone = std::bit_cast<uint64_t>(single);
        for (uint32_t i = lo; i < hi; ++i) {
            const uint64_t d = second[i & period_mask];
            const uint64_t entry = d != 0 ? d + first_half : alone;
            std::memcpy(&out[i], &entry, sizeof entry);
        }
    }
}

// The AC pair table of a table (and its slow words and second levels),
// through `symbols` as scratch: from the codes where the table decodes by
// them, else from the lanes.
inline void build_ac_pair_table(const huff_table& table, symbol_table& symbols, pair_table& out,
                                second_level& second) {
    if (decodes_by_its_codes(table)) {
        symbol_regions regions;
        build_symbol_table_from_codes(table, false, symbols, &second, regions);
        build_pair_table_from_regions(symbols, regions, out);
    } else {
        build_symbol_table_from_lanes(table, false, symbols, &second);
        build_pair_table(symbols, out);
    }
}

// The AC symbol table as a pair table of single symbols: what a frame too
// small to pay for the pairs decodes with (the decoder takes a single
// symbol's entry as it takes a pair's).
inline void build_single_pair_table(const symbol_table& symbols, pair_table& out) {
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t a = symbols[i];
        const uint32_t t = a & 0xFF;
        const auto value = static_cast<int16_t>(a >> 16);
        out[i] = t == 0 ? slow_pair_entry(a) : pair_word(t, t, (a >> 8) & 0xFF, 0, value, value);
    }
}

}  // namespace mjframe
