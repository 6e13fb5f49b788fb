// SPDX-License-Identifier: BSD-2-Clause
#include "convert/rgb.h"

#include <algorithm>

#include "convert/rgb_row.h"

namespace mjmedia {

namespace {

// The compiler's runtime asks CPUID and XGETBV once, at load time; AVX2
// counts only where the operating system saves the 256-bit registers.
rgb_row_fn* pick_kernel() {
#if MJFRAME_USE_AVX2
    if (__builtin_cpu_supports("avx2")) return rgb_row_avx2;
#endif
#if MJFRAME_USE_SSE2
    return rgb_row_sse2;
#elif MJFRAME_USE_NEON
    return rgb_row_neon;
#else
    return rgb_row_scalar;
#endif
}

}  // namespace

size_t rgb_scratch_count(int32_t width) { return rgb_columns_count(width); }

void convert_rgb_rows(const i420_planes& p, int32_t first, int32_t count, int16_t* scratch,
                      uint8_t* out, size_t out_stride) {
    if (p.width <= 0 || p.height <= 0) return;
    rgb_row_fn* const row = pick_kernel();
    const int32_t ch = (p.height + 1) / 2;
    const int32_t end = std::min(first + count, p.height);
    for (int32_t r = std::max(first, 0); r < end; ++r) {
        // Luma row r sits between chroma rows: nearer is r / 2, farther the
        // one on its side, the edge row repeated.
        const int32_t near = r / 2;
        const int32_t far = r % 2 ? std::min(near + 1, ch - 1) : std::max(near - 1, 0);
        const size_t n = static_cast<size_t>(near) * p.chroma_stride;
        const size_t f = static_cast<size_t>(far) * p.chroma_stride;
        const rgb_row_source s{.y = p.y + static_cast<size_t>(r) * p.y_stride,
                               .u_near = p.u + n,
                               .u_far = p.u + f,
                               .v_near = p.v + n,
                               .v_far = p.v + f,
                               .width = p.width};
        row(s, scratch, out + static_cast<size_t>(r - first) * out_stride);
    }
}

}  // namespace mjmedia
