// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

#include "walk/mcu_job.h"

namespace mjframe {

// Decodes every MCU of a frame that uses the standard Huffman tables, through
// the constant lookup tables. Returns DEC_OK, or DEC_ERR_FAST_PATH when a
// bounds test failed (the blocks written so far stay in the planes).
int32_t decode_mcus_fast(const mcu_job& job);

}  // namespace mjframe
