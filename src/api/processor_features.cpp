#include "api/processor_features.h"

#if MJFRAME_USE_AVX2
#include <cpuid.h>

#include <cstdint>
#endif

namespace mjframe {

namespace {

#if MJFRAME_USE_AVX2
bool ask_processor_for_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    // AVX, and XSAVE enabled by the operating system so that XGETBV runs.
    if ((c & bit_AVX) == 0 || (c & bit_OSXSAVE) == 0) return false;
    uint32_t xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    // The operating system saves the SSE and AVX register state.
    if ((xcr0_low & 0x6) != 0x6) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_AVX2) != 0;
}
#endif

}  // namespace

bool processor_has_avx2() {
#if MJFRAME_USE_AVX2
    static const bool has = ask_processor_for_avx2();
    return has;
#else
    return false;
#endif
}

}  // namespace mjframe
