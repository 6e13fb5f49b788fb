// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/types.h"

namespace mjframe {

// Writes each length that differs from the one before it (the first always
// counts) and returns how many. Sorted lengths 1..16 give at most 16, the
// capacity of `distinct`; further ones are not stored.
constexpr int32_t list_distinct_lengths(int32_t count, const uint8_t* code_lengths,
                                        std::array<uint32_t, 16>& distinct) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == 0 || code_lengths[i] != code_lengths[i - 1]) {
            if (n == static_cast<int32_t>(distinct.size())) break;
            distinct[n++] = code_lengths[i];
        }
    }
    return n;
}

// Canonical codes (T.81 Figure C.2), right-aligned, for `count` entries of
// nondecreasing lengths 1..16.
constexpr void generate_huff_codes(int32_t count, const uint8_t* code_lengths, uint16_t* codes) {
    // Fixed storage: at most 16 distinct lengths, so a parse never allocates.
    std::array<uint32_t, 16> distinct{};
    const int32_t lengths = list_distinct_lengths(count, code_lengths, distinct);
    int32_t last_code = -1;
    int32_t prev_length = -1;
    int32_t cursor = 0;
    for (int32_t d = 0; d < lengths; ++d) {
        const auto length = static_cast<int32_t>(distinct[d]);
        // One shift per length skipped or entered; the first code is 0.
        int32_t next = (last_code + 1) << (length - prev_length);
        const int32_t limit = (1 << (length + 2)) - 1;
        while (cursor < count && code_lengths[cursor] == length && next < limit) {
            codes[cursor] = static_cast<uint16_t>(next);
            last_code = next;
            ++next;
            ++cursor;
        }
        prev_length = length;
    }
}

// True when every length's codes stay below 2^L (Kraft sum at most 1).
constexpr bool fits_code_space(const std::array<uint8_t, 16>& bits) {
    uint32_t next = 0;  // first unused code value of the current length
    for (int i = 0; i < 16; ++i) {
        next = (next << 1) + bits[i];
        if (next > (1u << (i + 1))) return false;
    }
    return true;
}

// One slot in the prepared state: all zeros, every short and long lane
// 0xFF (0xFFFF) with a mask of 0, so that no lane matches anything.
constexpr void prepare_huff_table(huff_table& table) {
    table = huff_table{};
    table.short_codes.fill(0xFF);
    table.long_codes.fill(0xFFFF);
}

// Builds `bits_vals` into one slot, replacing what the slot held: the slot
// starts from its prepared state, so that no lane or entry of an earlier
// table survives, and returns true. A table with no symbols or more than
// 256, or whose counts overfill the code space of some length, leaves the
// slot exactly as it was and returns false. Constant-evaluable, so that the
// standard set is built by the same code at compile time.
constexpr bool build_huff_table(huff_table& table, huff_bits_vals bits_vals) {
    std::array<uint8_t, 256> symbols{};
    std::array<uint8_t, 256> lengths{};
    int32_t n = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int j = 0; j < bits_vals.bits[length - 1]; ++j) {
            if (n == 256) return false;  // a 257th symbol aborts the build
            symbols[n] = bits_vals.vals[length - 1][j];
            lengths[n] = static_cast<uint8_t>(length);
            ++n;
        }
    }
    // Overfilled counts would give colliding or truncated codes; refusing the
    // table keeps every lane a real code or the prepared fill. A table without
    // codes is refused too: its symbols would decode from no bits at all.
    if (n == 0 || !fits_code_space(bits_vals.bits)) return false;

    std::array<uint16_t, 256> codes{};
    generate_huff_codes(n, lengths.data(), codes.data());

    prepare_huff_table(table);

    int32_t short_count = 0;
    int32_t long_count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t length = lengths[i];
        const uint32_t code = codes[i];
        if (length <= 8) {
            table.short_codes[short_count] = static_cast<uint8_t>(code << (8 - length));
            table.short_masks[short_count] = static_cast<uint8_t>(0xFFu << (8 - length));
            ++short_count;
        } else {
            table.long_codes[long_count] = static_cast<uint16_t>(code << (16 - length));
            table.long_masks[long_count] = static_cast<uint16_t>(0xFFFFu << (16 - length));
            ++long_count;
        }
    }
    // n is 1..256: both copies stay inside the 256 entries.
    std::copy_n(symbols.begin(), n, table.symbols.begin());
    std::copy_n(lengths.begin(), n, table.code_lengths.begin());
    table.long_count = long_count;
    table.short_count = short_count;
    table.long_lanes = (long_count + 7) / 8 * 8;
    table.short_lanes = (short_count + 15) / 16 * 16;
    table.symbol_count = n;
    return true;
}

// Writes `from`, a slot that one build filled, over `to` whole: for a table
// with the same BITS and HUFFVAL as `from`'s, the copy leaves any slot as
// its build would.
constexpr void copy_built_table(huff_table& to, const huff_table& from) { to = from; }

// Brings a set into the state that build_huff_table expects: all zeros, then
// every slot's short_codes and long_codes filled with 0xFF, so that lanes no
// build writes can match no bit pattern (their masks stay 0).
void prepare_huff_table_set(huff_table_set& set);

// The second half of the preparation: the 0xFF fill of every slot's
// short_codes and long_codes.
constexpr void fill_unused_lanes(huff_table_set& set) {
    for (auto& slot : set.slots) {
        slot.short_codes.fill(0xFF);
        slot.long_codes.fill(0xFFFF);
    }
}

}  // namespace mjframe
