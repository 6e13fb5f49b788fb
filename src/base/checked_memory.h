// SPDX-License-Identifier: BSD-2-Clause
// Checked fill and copy. A violation calls the (no-op) violation hook and
// returns a nonzero code; no caller tests the result. A zero-length request
// does nothing, which is how empty tables and empty runs are handled.
#pragma once

#include <cstdint>

namespace mjframe {

inline constexpr uint32_t MEM_CHECK_MAX = 0x0FFFFFFF;

enum mem_result : int32_t {
    MEM_OK = 0,
    MEM_ERR_NULL = 400,
    MEM_ERR_ZERO = 401,
    MEM_ERR_TOO_BIG = 403,
    MEM_ERR_OVERLAP = 404,
};

using mem_violation_fn = void (*)(const char* message, void* ptr, int32_t code);

// Library-wide hook; constant, so the messages reach nobody.
extern const mem_violation_fn mem_violation_hook;

void fill_bytes(uint8_t* dest, uint32_t len, int32_t value);
void move_bytes(uint8_t* dest, const uint8_t* src, uint32_t len);

int32_t memset_s(uint8_t* dest, uint32_t len, int32_t value);
int32_t memcpy_s(uint8_t* dest, uint32_t dmax, const uint8_t* src, uint32_t smax);

}  // namespace mjframe
