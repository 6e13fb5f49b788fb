// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstddef>
#include <cstdint>

#include "parse/refusal.h"

namespace mjframe {

// Internal knobs of decode_frame, for tests only; never exported.
struct decode_options {
    void* (*allocate)(size_t size, void* context);
    void (*release)(void* block, void* context);
    void* context;
    bool force_generic;     // decode standard-table frames with the generic loop
    bool baseline_kernels;  // the build's baseline kernels even where AVX2 runs
};

decode_options default_decode_options();

// `why`, when given, gets the cause of a refusal.
int32_t decode_frame_with(int32_t data_size, const uint8_t* data, uint8_t* out_frame,
                          const decode_options& options, refusal_record* why = nullptr);

// decode_frame's checks short of the MCU decoding: headers, geometry, scan
// and restart segments, with the cause of a refusal. DEC_OK here and a
// failed decode_frame leave the entropy-coded data itself to blame.
int32_t check_frame(int32_t data_size, const uint8_t* data, refusal_record& why);

}  // namespace mjframe
