// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <array>
#include <cstdint>

#include "base/types.h"

namespace mjframe {

// Builds `bits_vals` into one slot of a prepared huff_table_set. Writes only the
// entries, the lanes of the new codes and the five counts, and returns true.
// A table with no symbols or more than 256, or whose counts overfill the code
// space of some length, leaves the slot exactly as it was and returns false.
bool build_huff_table(huff_table& table, huff_bits_vals bits_vals);

// Canonical codes (T.81 Figure C.2), right-aligned, for `count` entries of
// nondecreasing lengths 1..16.
void generate_huff_codes(int32_t count, const uint8_t* code_lengths, uint16_t* codes);

// Writes each length that differs from the one before it (the first always
// counts) and returns how many. Sorted lengths 1..16 give at most 16, the
// capacity of `distinct`; further ones are not stored.
int32_t list_distinct_lengths(int32_t count, const uint8_t* code_lengths,
                              std::array<uint32_t, 16>& distinct);

// Brings a set into the state that build_huff_table expects: all zeros, then
// every slot's short_codes and long_codes filled with 0xFF, so that lanes no
// build writes can match no bit pattern (their masks stay 0).
void prepare_huff_table_set(huff_table_set& set);

// The second half of the preparation: the 0xFF fill of every slot's
// short_codes, then of every slot's long_codes.
void fill_unused_lanes(huff_table_set& set);

}  // namespace mjframe
