// SPDX-License-Identifier: BSD-2-Clause
// The example Huffman tables of T.81 Annex K.3 (Tables K.3 to K.6), the only
// source of the standard set and of the fast path's lookup tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/types.h"
#include "huffman/decode_table.h"

namespace mjframe {

template <size_t N>
struct standard_huffman {
    std::array<uint8_t, 16> bits;
    std::array<uint8_t, N> vals;
};

// Table K.3: luminance DC differences.
inline constexpr standard_huffman<12> std_luma_dc{
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};

// Table K.4: chrominance DC differences.
inline constexpr standard_huffman<12> std_chroma_dc{
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};

// Table K.5: luminance AC coefficients.
inline constexpr standard_huffman<162> std_luma_ac{
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
     0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1,
     0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18,
     0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
     0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57,
     0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75,
     0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92,
     0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
     0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
     0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8,
     0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2,
     0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}};

// Table K.6: chrominance AC coefficients.
inline constexpr standard_huffman<162> std_chroma_ac{
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
     0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09,
     0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25,
     0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38,
     0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56,
     0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74,
     0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
     0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
     0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
     0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
     0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2,
     0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}};

template <size_t N>
constexpr bool counts_match(const standard_huffman<N>& t) {
    size_t sum = 0;
    for (uint8_t b : t.bits) sum += b;
    return sum == N;
}
static_assert(counts_match(std_luma_dc) && counts_match(std_chroma_dc));
static_assert(counts_match(std_luma_ac) && counts_match(std_chroma_ac));

// The table in the form the builder takes, pointing into the constant data.
template <size_t N>
constexpr huff_bits_vals bits_vals_of(const standard_huffman<N>& t) {
    huff_bits_vals bits_vals{t.bits, {}};
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        bits_vals.vals[i] = t.vals.data() + at;
        at += t.bits[i];
    }
    return bits_vals;
}

namespace standard_detail {
// The four standard tables in slots DC0, DC1, AC0, AC1 of a zeroed set,
// through the same builder that DHT segments use, so that a frame whose DHT
// segments carry exactly these tables yields an identical set.
constexpr huff_table_set make_standard_set() {
    huff_table_set set{};
    fill_unused_lanes(set);
    build_huff_table(set.slots[SLOT_DC0], bits_vals_of(std_luma_dc));
    build_huff_table(set.slots[SLOT_DC1], bits_vals_of(std_chroma_dc));
    build_huff_table(set.slots[SLOT_AC0], bits_vals_of(std_luma_ac));
    build_huff_table(set.slots[SLOT_AC1], bits_vals_of(std_chroma_ac));
    return set;
}
}  // namespace standard_detail

// Built at compile time: a parse copies and compares it, and never builds it.
inline constexpr huff_table_set standard_huff_set = standard_detail::make_standard_set();
static_assert(standard_huff_set.slots[SLOT_DC0].symbol_count == 12 &&
              standard_huff_set.slots[SLOT_AC1].symbol_count == 162 &&
              standard_huff_set.slots[SLOT_AC0].long_count == 144 &&  // codes over 8 bits
              standard_huff_set.slots[SLOT_AC0].long_codes[255] == 0xFFFF);

// Whether a DHT table (BITS, and its `count` HUFFVAL bytes in a row) is the
// standard table of `slot` (0..3), byte for byte: then its build gives what
// the standard set holds in that slot.
inline bool is_standard_table(int32_t slot, const std::array<uint8_t, 16>& bits,
                              const uint8_t* vals, int32_t count) {
    const auto same = [&](const auto& t) {
        return static_cast<size_t>(count) == t.vals.size() && bits == t.bits &&
               std::equal(t.vals.begin(), t.vals.end(), vals);
    };
    switch (slot) {
        case SLOT_DC0: return same(std_luma_dc);
        case SLOT_DC1: return same(std_chroma_dc);
        case SLOT_AC0: return same(std_luma_ac);
        case SLOT_AC1: return same(std_chroma_ac);
        default: return false;
    }
}

namespace standard_detail {
// The copy of a standard slot equals its build whatever the slot held
// before (here: a pattern in every byte).
template <size_t N>
constexpr bool copy_matches_build(const standard_huffman<N>& t, int32_t slot) {
    huff_table built{};
    built.symbols.fill(0x5A);
    built.code_lengths.fill(0x5A);
    built.long_codes.fill(0x5A5A);
    built.long_masks.fill(0x5A5A);
    built.short_codes.fill(0x5A);
    built.short_masks.fill(0x5A);
    built.long_count = built.short_count = built.long_lanes = built.short_lanes =
        built.symbol_count = 0x5A;
    huff_table copied = built;
    build_huff_table(built, bits_vals_of(t));
    copy_built_table(copied, standard_huff_set.slots[slot]);
    return built.symbols == copied.symbols && built.code_lengths == copied.code_lengths &&
           built.long_codes == copied.long_codes && built.long_masks == copied.long_masks &&
           built.short_codes == copied.short_codes && built.short_masks == copied.short_masks &&
           built.long_count == copied.long_count && built.short_count == copied.short_count &&
           built.long_lanes == copied.long_lanes && built.short_lanes == copied.short_lanes &&
           built.symbol_count == copied.symbol_count;
}
static_assert(copy_matches_build(std_luma_dc, SLOT_DC0) &&
              copy_matches_build(std_chroma_dc, SLOT_DC1) &&
              copy_matches_build(std_luma_ac, SLOT_AC0) &&
              copy_matches_build(std_chroma_ac, SLOT_AC1));
}  // namespace standard_detail

// Fills a zeroed set with the standard set.
inline void build_standard_tables(huff_table_set& set) { set = standard_huff_set; }

}  // namespace mjframe
