// SPDX-License-Identifier: BSD-2-Clause
#include "base/processor_features.h"

namespace mjframe {

// The compiler's runtime asks CPUID and XGETBV once, when the program or
// library is loaded, and answers from that record: AVX2 counts only where the
// operating system saves the 256-bit registers. So each call checks a bit,
// with no state of the library's own and nothing from the C++ runtime (a
// function-local static would need its guard functions, which a C program
// linking the static library does not have). Code that runs before the
// loader's initialisers, a host's own static constructor, sees no features
// and takes the baseline kernels: the same bytes, a little slower.
bool processor_has_avx2() {
#if MJFRAME_USE_AVX2
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace mjframe
