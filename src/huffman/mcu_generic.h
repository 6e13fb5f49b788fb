// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <array>
#include <cstdint>

#include "base/types.h"
#include "walk/mcu_job.h"

namespace mjframe {

// Th of the DC and the AC table that Y, Cb and Cr decode with (0 or 1).
struct huffman_selectors {
    std::array<int32_t, 3> dc;
    std::array<int32_t, 3> ac;
};

// Decodes every MCU with the tables of `set` that `selectors` name. Returns
// DEC_OK, or DEC_ERR_STREAM when fewer than 4 bytes remain at the start of
// an MCU.
int32_t decode_mcus_generic(const mcu_job& job, const huff_table_set& set,
                            const huffman_selectors& selectors);

}  // namespace mjframe
