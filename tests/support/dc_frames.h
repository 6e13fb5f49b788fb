// SPDX-License-Identifier: BSD-2-Clause
// Frames whose blocks carry only DC values, encoded here bit by bit: every
// output sample is then known exactly (a DC-only block reconstructs to one
// level everywhere), so placement, prediction and restarts can be checked
// byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/frame_builder.h"

namespace testsupport {

struct dc_frame_layout {
    int width = 40;
    int height = 24;
    bool is420 = true;
    int restart_interval = 0;  // in MCUs
    bool own_tables = false;   // custom DHT (generic path) instead of the standard ones
    // DC value of block b of MCU g (b: luma blocks first, then Cb, Cr).
    int (*value)(int g, int b) = nullptr;
};

struct dc_frame {
    bytes data;
    int aligned_width, aligned_height;
    std::vector<uint8_t> expected;  // the full output buffer
};

dc_frame make_dc_frame(const dc_frame_layout& layout);

// Output sample of a DC-only block with this DC coefficient and quantiser 8
// (DC multiplier 32, so the level is the coefficient up to +-1023).
uint8_t luma_sample(int coefficient);
uint8_t chroma_sample(int coefficient);

}  // namespace testsupport
