// SPDX-License-Identifier: BSD-2-Clause
// Constant lookup tables of the standard-table fast path, generated at compile
// time from the Annex K BITS/HUFFVAL data in standard_tables.h (the only
// source), so nothing is built at load time. Valid only for Tables K.3, K.5
// and K.6. Table K.4 needs none: past its three 2-bit codes, each code is a
// run of ones ended by a zero, decoded by counting the ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "huffman/standard_tables.h"

namespace mjframe {

// One AC symbol resolved from the next 10 stream bits. total_bits == 0 marks
// an escape: the symbol needs the escape table (run and value are then not
// meaningful to the decoder). EOB has run 64, so that k + 1 + run passes 63.
struct ac_direct_entry {
    int8_t total_bits;  // code plus value bits, 2..10; 0 = escape
    int8_t run;         // 0..15, 64 for EOB
    int8_t value;       // EXTEND(v, S), already applied; 0 for EOB
    friend constexpr bool operator==(const ac_direct_entry&, const ac_direct_entry&) = default;
};
static_assert(sizeof(ac_direct_entry) == 3);

// One AC code resolved by escape_index; the S value bits follow the code.
struct ac_escape_entry {
    int8_t code_length;  // 2..16; 0 where no stream can arrive
    int8_t size;         // S, 0..10
    int8_t run;          // R
    friend constexpr bool operator==(const ac_escape_entry&, const ac_escape_entry&) = default;
};
static_assert(sizeof(ac_escape_entry) == 3);

// Index into an escape table from the next 32 bits w, which begin with 111
// (every direct escape entry does). Three ranges, each the bits just after a
// run of ones: 111 + 6 bits (0..63), 11111 + 7 bits (64..127, bit 5 is one),
// 11111111 + 8 bits (128..255, bit 8 is one). Every K.5/K.6 code starting
// 111 but not 111111 has at most 9 bits, and every one starting 111111 but
// not 111111111 at most 12, so each range's pattern holds a whole code
// (complete() below fails otherwise).
inline constexpr uint32_t escape_index(uint32_t w) {
    if (w < 0xFC000000u) return (w >> 23) & 63u;
    if (w < 0xFF800000u) return (w >> 20) & 127u;
    return (w >> 16) & 255u;
}

namespace lookup_detail {

struct canonical_code {
    uint32_t code;  // right-aligned
    int32_t length;
    int32_t symbol;
};

// T.81 Figures C.1 and C.2: codes of each length count up from the last
// code of the previous length plus one, shifted left by one per length.
template <size_t N>
constexpr std::array<canonical_code, N> canonical_codes(const standard_huffman<N>& table) {
    std::array<canonical_code, N> codes{};
    uint32_t code = 0;
    size_t k = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        for (int32_t j = 0; j < table.bits[length - 1]; ++j) {
            codes[k] = {code, length, table.vals[k]};
            ++code;
            ++k;
        }
        code <<= 1;
    }
    return codes;
}

constexpr bool is_prefix(const canonical_code& c, uint32_t pattern, int32_t pattern_length) {
    return c.length <= pattern_length && c.code == pattern >> (pattern_length - c.length);
}

constexpr ac_direct_entry direct(int32_t total_bits, int32_t run, int32_t value) {
    return {static_cast<int8_t>(total_bits), static_cast<int8_t>(run),
            static_cast<int8_t>(value)};
}

constexpr ac_escape_entry escape(int32_t code_length, int32_t size, int32_t run) {
    return {static_cast<int8_t>(code_length), static_cast<int8_t>(size),
            static_cast<int8_t>(run)};
}

constexpr ac_escape_entry escape_of(const canonical_code& c) {
    return escape(c.length, c.symbol & 15, c.symbol >> 4);
}

// Marks an entry that no rule filled; the tables are checked free of it.
inline constexpr int8_t NO_RULE = -1;

template <size_t N>
constexpr ac_direct_entry direct_entry(const std::array<canonical_code, N>& codes,
                                       uint32_t b) {
    // A code of at most 10 bits that begins b (codes are prefix-free).
    for (const canonical_code& c : codes) {
        if (c.length > 10) break;  // codes come in order of length
        if (!is_prefix(c, b, 10)) continue;
        const int32_t run = c.symbol >> 4;
        const int32_t size = c.symbol & 15;
        if (c.symbol == 0x00) return direct(c.length, 64, 0);
        // ZRL moves k by 16 with no store; the direct step cannot say that.
        if (c.symbol == 0xF0) return direct(0, 15, 0);
        if (c.length + size > 10) return direct(0, run, 0);
        if (size == 0) return direct(c.length, run, 0);
        const uint32_t v = (b >> (10 - c.length - size)) & ((1u << size) - 1);
        return direct(c.length + size, run, extend_value(v, size));
    }
    // Otherwise b begins longer codes: the run of the first of them.
    for (const canonical_code& c : codes) {
        if (c.length > 10 && c.code >> (c.length - 10) == b) return direct(0, c.symbol >> 4, 0);
    }
    return direct(NO_RULE, NO_RULE, NO_RULE);
}

template <size_t N>
constexpr ac_escape_entry escape_entry(const std::array<canonical_code, N>& codes,
                                       uint32_t x) {
    // The bit pattern that escape_index maps to x.
    uint32_t pattern = 0;
    int32_t pattern_length = 0;
    if (x < 64) {
        pattern = (0x7u << 6) | x;
        pattern_length = 9;
    } else if (x < 128) {
        pattern = (0x1Fu << 7) | x;
        pattern_length = 12;
    } else {
        pattern = (0xFFu << 8) | x;
        pattern_length = 16;
    }
    // Six (or nine) leading ones select the next range, never this one.
    if (x < 64 && pattern >> 3 == 0x3Fu) return escape(0, 0, 0);
    if (x >= 64 && x < 128 && pattern >> 3 == 0x1FFu) return escape(0, 0, 0);
    // Sixteen ones are no code (T.81 C: no code is all ones); decode them as
    // the first code so that a corrupt stream still advances.
    if (x == 255) return escape_of(codes[0]);
    for (const canonical_code& c : codes) {
        if (is_prefix(c, pattern, pattern_length)) return escape_of(c);
    }
    return escape(NO_RULE, NO_RULE, NO_RULE);
}

template <size_t N>
constexpr std::array<ac_direct_entry, 1024> make_ac_direct(const standard_huffman<N>& table) {
    const auto codes = canonical_codes(table);
    std::array<ac_direct_entry, 1024> out{};
    for (uint32_t i = 0; i < out.size(); ++i) out[i] = direct_entry(codes, i);
    return out;
}

template <size_t N>
constexpr std::array<ac_escape_entry, 256> make_ac_escape(const standard_huffman<N>& table) {
    const auto codes = canonical_codes(table);
    std::array<ac_escape_entry, 256> out{};
    for (uint32_t x = 0; x < out.size(); ++x) out[x] = escape_entry(codes, x);
    return out;
}

// For each 3-bit index, the code of at most 3 bits that begins it, or else
// the first code that begins with it (1110 for 111).
template <size_t N>
constexpr canonical_code dc_code_at(const standard_huffman<N>& table, uint32_t index) {
    const auto codes = canonical_codes(table);
    for (const canonical_code& c : codes) {
        if (is_prefix(c, index, 3)) return c;
    }
    for (const canonical_code& c : codes) {
        if (c.length > 3 && c.code >> (c.length - 3) == index) return c;
    }
    return {0, NO_RULE, NO_RULE};
}

template <size_t N>
constexpr std::array<int8_t, 8> make_dc_category(const standard_huffman<N>& table) {
    std::array<int8_t, 8> out{};
    for (uint32_t i = 0; i < 8; ++i) out[i] = static_cast<int8_t>(dc_code_at(table, i).symbol);
    return out;
}

template <size_t N>
constexpr std::array<int8_t, 8> make_dc_length(const standard_huffman<N>& table) {
    std::array<int8_t, 8> out{};
    for (uint32_t i = 0; i < 8; ++i) out[i] = static_cast<int8_t>(dc_code_at(table, i).length);
    return out;
}

}  // namespace lookup_detail

// Table K.3 by the next 3 bits; read only when the next 4 bits are not 1111.
inline constexpr std::array<int8_t, 8> luma_dc_category =
    lookup_detail::make_dc_category(std_luma_dc);
inline constexpr std::array<int8_t, 8> luma_dc_length =
    lookup_detail::make_dc_length(std_luma_dc);

// Tables K.5 and K.6 by the next 10 bits.
inline constexpr std::array<ac_direct_entry, 1024> luma_ac_direct =
    lookup_detail::make_ac_direct(std_luma_ac);
inline constexpr std::array<ac_direct_entry, 1024> chroma_ac_direct =
    lookup_detail::make_ac_direct(std_chroma_ac);

// Tables K.5 and K.6 by escape_index of the next 32 bits.
inline constexpr std::array<ac_escape_entry, 256> luma_ac_escape =
    lookup_detail::make_ac_escape(std_luma_ac);
inline constexpr std::array<ac_escape_entry, 256> chroma_ac_escape =
    lookup_detail::make_ac_escape(std_chroma_ac);

namespace lookup_detail {

template <typename Entry, size_t N>
constexpr bool all_equal(const std::array<Entry, N>& table, size_t first, size_t last,
                         Entry expected) {
    for (size_t i = first; i <= last; ++i) {
        if (table[i] != expected) return false;
    }
    return true;
}

constexpr int32_t count_direct(const std::array<ac_direct_entry, 1024>& table) {
    int32_t n = 0;
    for (const ac_direct_entry& e : table) n += e.total_bits != 0 ? 1 : 0;
    return n;
}

constexpr int32_t first_escape(const std::array<ac_direct_entry, 1024>& table) {
    for (uint32_t i = 0; i < table.size(); ++i) {
        if (table[i].total_bits == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// Every entry came from a rule, and direct entries stay within a window's
// reach (a symbol of at most 10 bits, or an escape).
constexpr bool complete(const std::array<ac_direct_entry, 1024>& table) {
    for (const ac_direct_entry& e : table) {
        if (e.total_bits < 0 || e.total_bits == 1 || e.total_bits > 10) return false;
    }
    return true;
}
constexpr bool complete(const std::array<ac_escape_entry, 256>& table) {
    for (const ac_escape_entry& e : table) {
        if (e.code_length < 0 || e.code_length == 1 || e.code_length > 16) return false;
        if (e.size < 0 || e.size > 10 || e.run < 0) return false;
    }
    return true;
}

static_assert(complete(luma_ac_direct) && complete(chroma_ac_direct));
static_assert(complete(luma_ac_escape) && complete(chroma_ac_escape));

// Luminance direct entries.
static_assert(luma_ac_direct[0] == direct(3, 0, -1));        // 00 (0x01), value bit 0
static_assert(all_equal(luma_ac_direct, 640, 703, direct(4, 64, 0)));  // EOB 1010
static_assert(luma_ac_direct[996] == direct(10, 2, -3));     // 11111001 (0x22), bits 00
static_assert(luma_ac_direct[1004] == direct(0, 1, 0));      // 111110110 (0x14), 13 bits
static_assert(luma_ac_direct[1017] == direct(0, 11, 0));     // 1111111001 (0xB1), 11 bits
static_assert(luma_ac_direct[1023] == direct(0, 9, 0));      // first is 1111111111000000 (0x94)
// Chrominance direct entries.
static_assert(all_equal(chroma_ac_direct, 0, 255, direct(2, 64, 0)));  // EOB 00
static_assert(chroma_ac_direct[1018] == direct(0, 15, 0));   // ZRL 1111111010
// Luminance escape entries.
static_assert(all_equal(luma_ac_escape, 0, 15, escape(5, 1, 2)));     // 11100 (0x21)
static_assert(all_equal(luma_ac_escape, 56, 63, escape(0, 0, 0)));
static_assert(all_equal(luma_ac_escape, 114, 115, escape(11, 0, 15)));  // ZRL 11111111001
static_assert(all_equal(luma_ac_escape, 120, 127, escape(0, 0, 0)));
static_assert(all_equal(luma_ac_escape, 128, 129, escape(15, 2, 8)));   // 111111111000000
static_assert(luma_ac_escape[130] == escape(16, 9, 0));      // 1111111110000010 (0x09)
static_assert(luma_ac_escape[255] == escape(2, 1, 0));       // sixteen ones: 00 (0x01)
// Chrominance escape entries.
static_assert(all_equal(chroma_ac_escape, 56, 63, escape(0, 0, 0)));
static_assert(all_equal(chroma_ac_escape, 104, 107, escape(10, 0, 15)));  // ZRL 1111111010
static_assert(all_equal(chroma_ac_escape, 120, 127, escape(0, 0, 0)));
static_assert(chroma_ac_escape[255] == escape(2, 0, 0));     // sixteen ones: 00 (EOB)

// One lookup serves every symbol whose code and value bits fit in 10 bits.
static_assert(count_direct(luma_ac_direct) == 998);
static_assert(count_direct(chroma_ac_direct) == 980);
// Escapes begin with 111, the premise of escape_index.
static_assert(first_escape(luma_ac_direct) == 960);          // 1111000000
static_assert(first_escape(chroma_ac_direct) == 896);        // 1110000000

// Table K.3 by its first three bits: 00 twice, 010..110, then 1110.
static_assert(luma_dc_category == std::array<int8_t, 8>{0, 0, 1, 2, 3, 4, 5, 6});
static_assert(luma_dc_length == std::array<int8_t, 8>{2, 2, 3, 3, 3, 3, 3, 4});

static_assert(sizeof(luma_dc_category) + sizeof(luma_dc_length) + sizeof(luma_ac_direct) +
                  sizeof(chroma_ac_direct) + sizeof(luma_ac_escape) +
                  sizeof(chroma_ac_escape) <
              8 * 1024);

}  // namespace lookup_detail

}  // namespace mjframe
