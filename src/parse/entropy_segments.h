// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

#include "parse/refusal.h"

namespace mjframe {

// Copies the entropy-coded bytes src[0..len) up to the first EOI into
// `scratch` without byte stuffing and markers, one segment per restart
// interval, back to back; the EOI's 0xFF ends the last segment, and nothing
// after the EOI is read. A restart marker one past the last interval that
// the EOI follows at once ends the data as the EOI does.
// segment_offsets (segment_count + 1 entries) gets 0 and then the end of each
// segment. Returns DEC_OK or DEC_ERR_STREAM (restart markers surplus or
// missing, data not terminated, or an empty range where more than one
// segment is expected). With segment_count 0 only entry 0 is written.
// `why`, when given, gets the cause of a refusal, its offset from src[0].
int32_t extract_entropy_segments(const uint8_t* src, int32_t len, int32_t segment_count,
                                 uint8_t* scratch, uint32_t* segment_offsets,
                                 refusal_record* why = nullptr);

}  // namespace mjframe
