// SPDX-License-Identifier: BSD-2-Clause
#include "base/checked_memory.h"

#include <cstring>

namespace mjframe {

namespace {
void ignore_violation(const char*, void*, int32_t) {}

int32_t report(const char* message, int32_t code) {
    if (mem_violation_hook != nullptr) mem_violation_hook(message, nullptr, code);
    return code;
}
}  // namespace

// Never null and constant, so the null test in report always passes and the call has no effect.
const mem_violation_fn mem_violation_hook = ignore_violation;

void fill_bytes(uint8_t* dest, uint32_t len, int32_t value) {
    // Only the low byte of value counts: -1 and 255 both fill with 0xFF.
    std::memset(dest, static_cast<uint8_t>(value & 0xFF), len);
}

// memmove picks the copy direction that is safe for overlapping ranges.
void move_bytes(uint8_t* dest, const uint8_t* src, uint32_t len) {
    std::memmove(dest, src, len);
}

int32_t memset_s(uint8_t* dest, uint32_t len, int32_t value) {
    if (dest == nullptr) return report("memset_s: dest is null", MEM_ERR_NULL);
    // Null is tested first, so a null dest with len 0 gives MEM_ERR_NULL.
    if (len == 0) return report("memset_s: len is 0", MEM_ERR_ZERO);
    if (len > MEM_CHECK_MAX) return report("memset_s: len exceeds max", MEM_ERR_TOO_BIG);
    fill_bytes(dest, len, value);
    return MEM_OK;
}

int32_t memcpy_s(uint8_t* dest, uint32_t dmax, const uint8_t* src, uint32_t smax) {
    if (dest == nullptr) return report("memcpy_s: dest is NULL", MEM_ERR_NULL);
    if (dmax == 0) return report("memcpy_s: dmax is 0", MEM_ERR_ZERO);
    if (dmax > MEM_CHECK_MAX) return report("memcpy_s: dmax exceeds max", MEM_ERR_TOO_BIG);
    // From here on a refused copy clears the destination first.
    auto refuse = [&](const char* message, int32_t code) {
        // dest and dmax have passed their checks by now; the whole of dmax is zeroed, not just
        // smax bytes.
        fill_bytes(dest, dmax, 0);
        return report(message, code);
    };
    if (smax == 0) return refuse("memcpy_s: smax is 0", MEM_ERR_ZERO);
    if (smax > dmax) return refuse("memcpy_s: smax exceeds dmax", MEM_ERR_TOO_BIG);
    if (src == nullptr) return refuse("memcpy_s: src is NULL", MEM_ERR_NULL);
    // Addresses compared as integers: relational operators on pointers into
    // different objects are unspecified.
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    // Equal addresses pass. A source above dest is measured against dmax, not smax: dest 100, dmax
    // 16, src 104, smax 4 is refused, since 104 < 116, and the clearing then wipes those source
    // bytes too.
    if ((d > s && d < s + smax) || (d < s && s < d + dmax)) {
        return refuse("memcpy_s: overlap undefined", MEM_ERR_OVERLAP);
    }
    // Bytes of dest from smax up to dmax keep their old values.
    move_bytes(dest, src, smax);
    return MEM_OK;
}

}  // namespace mjframe
