// SPDX-License-Identifier: BSD-2-Clause
// The packed symbol words that both paths' lookup tables hold (one symbol
// or a pair of symbols per 10-bit prefix), the step that ends a block, and
// the zigzag order with the guard entries those steps can reach.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/zigzag.h"

namespace mjframe {

// A symbol resolved by a lookup on the next 10 bits, in one 32-bit word:
// bits 0-7 the bits it takes, code and value (0: not resolved here), bits
// 8-15 its zigzag step, bits 16-31 its value.
inline constexpr uint32_t pack_symbol(int32_t total_bits, int32_t step, int32_t value) {
    return static_cast<uint32_t>(total_bits) | (static_cast<uint32_t>(step) << 8) |
           (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16);
}

// Two symbols by one lookup on the next 10 bits, in one 8-byte record: the
// bits of both (0: not resolved here), the first one's bits, the two zigzag
// steps and the two values. A single symbol has a second step of 0 and its
// value again, so that a second store repeats the first. Fields, not one
// packed word: the decoder loads each where it needs it, without the copies
// and shifts of unpacking (46 -> 34 instructions a lookup on the fast path).
struct alignas(8) pair_entry {
    uint8_t total;
    uint8_t first_bits;
    uint8_t step1;
    uint8_t step2;
    int16_t value1;
    int16_t value2;
    constexpr bool operator==(const pair_entry&) const = default;
};
static_assert(sizeof(pair_entry) == 8);

inline constexpr pair_entry pair_word(uint32_t total, uint32_t first_bits, uint32_t step1,
                                      uint32_t step2, int32_t value1, int32_t value2) {
    return {static_cast<uint8_t>(total), static_cast<uint8_t>(first_bits),
            static_cast<uint8_t>(step1), static_cast<uint8_t>(step2),
            static_cast<int16_t>(value1), static_cast<int16_t>(value2)};
}

// An unresolved entry keeps a table's slow word (its low byte 0, the rest
// in bits 8-31): bits 8-15 in first_bits, bits 16-31 in value1.
inline constexpr pair_entry slow_pair_entry(uint32_t word) {
    return {0, static_cast<uint8_t>(word >> 8), 0, 0, static_cast<int16_t>(word >> 16), 0};
}
inline constexpr uint32_t slow_word_of(const pair_entry& e) {
    return (static_cast<uint32_t>(e.first_bits) << 8) |
           (static_cast<uint32_t>(static_cast<uint16_t>(e.value1)) << 16);
}
static_assert(slow_word_of(slow_pair_entry(0xABCD0300u)) == 0xABCD0300u);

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

namespace symbol_words_detail {
constexpr std::array<uint8_t, 128> zigzag_bytes() {
    std::array<uint8_t, 128> out{};
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<uint8_t>(zigzag_to_natural[k < 80 ? k : 79]);
    }
    return out;
}
}  // namespace symbol_words_detail

// zigzag_to_natural, one byte per position, with guard entries (all 63) up
// to the furthest position a step can reach: 62 + END_OF_BLOCK_STEP = 127.
inline constexpr std::array<uint8_t, 128> zigzag8 = symbol_words_detail::zigzag_bytes();
static_assert(zigzag8[63] == 63 && zigzag8[79] == 63 && zigzag8[127] == 63 && zigzag8[2] == 8);

}  // namespace mjframe
