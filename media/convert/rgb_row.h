// SPDX-License-Identifier: BSD-2-Clause
// One RGB row from I420: the kernel family. Each instruction set has its own
// file (rgb_row_scalar.cpp, rgb_row_sse2.cpp, rgb_row_avx2.cpp,
// rgb_row_neon.cpp); the scalar kernel is the definition and every variant
// gives its bytes (the kernel checker, tests/checkasm, proves it).
// convert_rgb_rows (rgb.cpp) picks one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mjmedia {

// The rows one output row is made from. The vertical filter takes 3 x the
// nearer chroma row and 1 x the farther one, so for luma row r the caller
// passes chroma rows r / 2 and r / 2 +- 1 (clamped to the picture).
struct rgb_row_source {
    const uint8_t* y = nullptr;  // width samples
    const uint8_t* u_near = nullptr;  // (width + 1) / 2 samples each
    const uint8_t* u_far = nullptr;
    const uint8_t* v_near = nullptr;
    const uint8_t* v_far = nullptr;
    int32_t width = 0;  // >= 1
};

// `columns` holds rgb_columns_count(width) values of scratch: the vertically
// filtered chroma of the row, U then V, each with one repeated sample before
// and after, so that the horizontal filter needs no edge tests. Writes
// width * 3 bytes at `out`.
using rgb_row_fn = void(const rgb_row_source& src, int16_t* columns, uint8_t* out);

constexpr size_t rgb_columns_count(int32_t width) {
    return 2 * (static_cast<size_t>(width + 1) / 2 + 2);
}

rgb_row_fn rgb_row_scalar;
#if MJFRAME_USE_SSE2
rgb_row_fn rgb_row_sse2;
#endif
#if MJFRAME_USE_AVX2  // only where the processor has AVX2
rgb_row_fn rgb_row_avx2;
#endif
#if MJFRAME_USE_NEON
rgb_row_fn rgb_row_neon;
#endif

// The fixed point both filters and the matrix share. Chroma after both
// filters carries 4 fraction bits (weights 3 + 1, twice); the matrix is
// BT.601 limited range in 12 fraction bits on that chroma: 298 = 255/219 *
// 256, so 4768 = 298 * 16 scales luma to the chroma's 4 bits, 409 = 1.402 *
// 255/224 * 256, 100 and 208 the green weights, 516 = 1.772 * 255/224 * 256.
namespace rgb_fixed {
constexpr int32_t LUMA = 298 * 16;
constexpr int32_t CR_R = 409;
constexpr int32_t CB_G = 100;
constexpr int32_t CR_G = 208;
constexpr int32_t CB_B = 516;
constexpr int32_t CHROMA_ZERO = 128 * 16;
constexpr int32_t ROUND = 2048;
constexpr int32_t SHIFT = 12;
static_assert(LUMA == 4768 && LUMA < 32768, "one signed 16-bit multiplier, for madd");
// The largest sums stay far inside int32_t: luma 239 above 16 and chroma
// 2032 above zero give below 2^22.
static_assert(LUMA * 239 + CB_B * 2032 + ROUND < (1 << 22));
static_assert((LUMA * 239 + CB_B * 2032 + ROUND) >> SHIFT < 32767, "packs to int16 clamps nothing");
}  // namespace rgb_fixed

inline uint8_t rgb_clamp(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One pixel from its luma and its chroma after both filters (4 fraction bits,
// zero at 0): the definition every kernel follows.
inline void rgb_pixel(int32_t y, int32_t d, int32_t e, uint8_t* o) {
    using namespace rgb_fixed;
    const int32_t c = LUMA * (y - 16) + ROUND;
    o[0] = rgb_clamp((c + CR_R * e) >> SHIFT);
    o[1] = rgb_clamp((c - CB_G * d - CR_G * e) >> SHIFT);
    o[2] = rgb_clamp((c + CB_B * d) >> SHIFT);
}

// The vertical filter for chroma samples [from, count) into `u` and `v`
// (each with its guard at [-1]), then the guards: [-1] repeats [0] and
// [count] repeats [count - 1].
inline void rgb_columns_scalar(const rgb_row_source& s, int32_t from, int32_t count, int16_t* u,
                               int16_t* v) {
    for (int32_t i = from; i < count; ++i) {
        u[i] = static_cast<int16_t>(3 * s.u_near[i] + s.u_far[i]);
        v[i] = static_cast<int16_t>(3 * s.v_near[i] + s.v_far[i]);
    }
    u[-1] = u[0];
    v[-1] = v[0];
    u[count] = u[count - 1];
    v[count] = v[count - 1];
}

// Pixels [from, s.width) of the row from filtered columns: the horizontal
// filter, 3 x the nearer column and 1 x the one on the pixel's side.
inline void rgb_pixels_scalar(const rgb_row_source& s, int32_t from, const int16_t* u,
                              const int16_t* v, uint8_t* out) {
    for (int32_t x = from; x < s.width; ++x) {
        const int32_t i = x / 2;
        const int32_t j = x % 2 ? i + 1 : i - 1;
        const int32_t d = 3 * u[i] + u[j] - rgb_fixed::CHROMA_ZERO;
        const int32_t e = 3 * v[i] + v[j] - rgb_fixed::CHROMA_ZERO;
        rgb_pixel(s.y[x], d, e, out + 3 * static_cast<size_t>(x));
    }
}

}  // namespace mjmedia
