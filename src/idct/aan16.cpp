// Inverse DCT kernels: dequantise, 8x8 inverse transform (T.81 A.3.3) in
// the Arai-Agui-Nakajima factorisation in 16-bit fixed point, convert
// full-range levels to video range, store. All arithmetic wraps to 16 bits; only the final byte conversion
// saturates. The scalar kernels define the results; the SSE2 kernels compute
// the same operations on eight 16-bit lanes.
#include "idct/aan16.h"

#include <cstddef>
#include <cstring>

namespace mjframe {

namespace {

// Transform constants with 14 fraction bits: 8-bit values widened by 64.
constexpr int32_t K1 = 362 * 64;           // sqrt(2)
constexpr int32_t K2 = 473 * 64;           // 2 cos(pi/8)
constexpr int32_t K3 = 277 * 64;           // 2 (cos(pi/8) - cos(3pi/8))
constexpr int32_t K4 = (-669 + 256) * 64;  // -2 (cos(pi/8) + cos(3pi/8)) + 1
static_assert(K1 == 0x5A80 && K2 == 0x7640 && K3 == 0x4540 &&
              static_cast<uint16_t>(K4) == 0x98C0);

// Range conversion: 219/255 and 224/255 with 7 fraction bits; luma moves
// down by 2 so that level 0 lands on 126 and -128..127 on 16..235.
constexpr int32_t LUMA_FACTOR = 110;
constexpr int32_t LUMA_OFFSET = -2;
constexpr int32_t CHROMA_FACTOR = 112;
constexpr int32_t SAMPLE_BIAS = 128;

// Output row r of a block.
inline uint8_t* row_at(uint8_t* plane, int32_t offset, int32_t stride, int32_t r) {
    return plane + static_cast<ptrdiff_t>(offset) + static_cast<ptrdiff_t>(r) * stride;
}

// ---------------------------------------------------------------- scalar

inline int16_t wrap(int32_t x) { return static_cast<int16_t>(x); }

// High half of wrap(4x) * K: floor(x K / 16384) while 4x fits 16 bits.
inline int16_t mul_k(int16_t x, int32_t k) {
    return static_cast<int16_t>((static_cast<int32_t>(wrap(4 * x)) * k) >> 16);
}

// One 8-point AAN inverse transform; `in` and `out` may be the same array.
void transform(const std::array<int16_t, 8>& in, std::array<int16_t, 8>& out) {
    const int16_t x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
    const int16_t x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7];

    // Even part.
    const int16_t e10 = wrap(x0 + x4);
    const int16_t e11 = wrap(x0 - x4);
    const int16_t e13 = wrap(x2 + x6);
    const int16_t e12 = wrap(mul_k(wrap(x2 - x6), K1) - e13);
    const int16_t e0 = wrap(e10 + e13);
    const int16_t e3 = wrap(e10 - e13);
    const int16_t e1 = wrap(e11 + e12);
    const int16_t e2 = wrap(e11 - e12);

    // Odd part. K4 is one short of its real value: z10 is subtracted again.
    const int16_t z13 = wrap(x5 + x3);
    const int16_t z10 = wrap(x5 - x3);
    const int16_t z11 = wrap(x1 + x7);
    const int16_t z12 = wrap(x1 - x7);
    const int16_t o7 = wrap(z11 + z13);
    const int16_t o11 = mul_k(wrap(z11 - z13), K1);
    const int16_t z5 = mul_k(wrap(z10 + z12), K2);
    const int16_t o10 = wrap(mul_k(z12, K3) - z5);
    const int16_t o12 = wrap(mul_k(z10, K4) - z10 + z5);
    const int16_t o6 = wrap(o12 - o7);
    const int16_t o5 = wrap(o11 - o6);
    const int16_t o4 = wrap(o10 + o5);

    out[0] = wrap(e0 + o7);
    out[7] = wrap(e0 - o7);
    out[1] = wrap(e1 + o6);
    out[6] = wrap(e1 - o6);
    out[2] = wrap(e2 + o5);
    out[5] = wrap(e2 - o5);
    out[4] = wrap(e3 + o4);
    out[3] = wrap(e3 - o4);
}

using block16 = std::array<std::array<int16_t, 8>, 8>;  // [row][column]

// Dequantise, then columns, then rows, with nothing shifted in between: the
// result carries the multipliers' 2 fraction bits and the transform's gain of 8.
block16 reconstruct(const scaled_quant_table& quant, const coef_block& coefs) {
    block16 d;
    for (size_t i = 0; i < 64; ++i) {
        d[i / 8][i % 8] = wrap(static_cast<int32_t>(coefs.c[i]) * quant.m[i]);
    }
    std::array<int16_t, 8> line;
    for (size_t c = 0; c < 8; ++c) {
        for (size_t v = 0; v < 8; ++v) line[v] = d[v][c];
        transform(line, line);
        for (size_t v = 0; v < 8; ++v) d[v][c] = line[v];
    }
    for (auto& row : d) transform(row, row);
    return d;
}

// s = p >> 5 removes the 2 fraction bits and the gain of 8; the product
// wraps before the clamp, so far-overshooting levels fold over.
inline uint8_t to_sample(int16_t p, int32_t factor, int32_t offset) {
    const int32_t s = p >> 5;
    int32_t v = (wrap(s * factor) >> 7) + offset + SAMPLE_BIAS;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return static_cast<uint8_t>(v);
}

using block8 = std::array<std::array<uint8_t, 8>, 8>;

block8 to_samples(const block16& p, int32_t factor, int32_t offset) {
    block8 out;
    for (size_t r = 0; r < 8; ++r) {
        for (size_t c = 0; c < 8; ++c) out[r][c] = to_sample(p[r][c], factor, offset);
    }
    return out;
}

void store_rows(const block8& rows, uint8_t* plane, int32_t offset, int32_t stride) {
    for (int32_t r = 0; r < 8; ++r) {
        std::memcpy(row_at(plane, offset, stride, r), rows[static_cast<size_t>(r)].data(), 8);
    }
}

// 4:2:2 chroma into 4:2:0 planes: row j is the rounded mean of rows 2j, 2j + 1.
void store_halved(const block8& rows, uint8_t* plane, int32_t offset, int32_t stride) {
    for (int32_t j = 0; j < 4; ++j) {
        const auto& a = rows[static_cast<size_t>(2 * j)];
        const auto& b = rows[static_cast<size_t>(2 * j + 1)];
        std::array<uint8_t, 8> mean;
        for (size_t c = 0; c < 8; ++c) mean[c] = static_cast<uint8_t>((a[c] + b[c] + 1) >> 1);
        std::memcpy(row_at(plane, offset, stride, j), mean.data(), 8);
    }
}

}  // namespace

void idct_put_luma_scalar(const scaled_quant_table& quant, const coef_block& coefs,
                          uint8_t* plane, int32_t offset, int32_t stride) {
    store_rows(to_samples(reconstruct(quant, coefs), LUMA_FACTOR, LUMA_OFFSET), plane, offset,
               stride);
}

void idct_put_chroma_scalar(const scaled_quant_table& quant, const coef_block& coefs,
                            uint8_t* plane, int32_t offset, int32_t stride,
                            int32_t write_all_rows) {
    const block8 rows = to_samples(reconstruct(quant, coefs), CHROMA_FACTOR, 0);
    if (write_all_rows != 0) {
        store_rows(rows, plane, offset, stride);
    } else {
        store_halved(rows, plane, offset, stride);
    }
}

void idct_put_luma(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                   int32_t offset, int32_t stride) {
    idct_put_luma_scalar(quant, coefs, plane, offset, stride);
}

void idct_put_chroma(const scaled_quant_table& quant, const coef_block& coefs, uint8_t* plane,
                     int32_t offset, int32_t stride, int32_t write_all_rows) {
    idct_put_chroma_scalar(quant, coefs, plane, offset, stride, write_all_rows);
}

}  // namespace mjframe
