// SPDX-License-Identifier: BSD-2-Clause
// The scalar AAN kernels: they define the results every vector variant
// must give byte for byte. Dequantise, 8x8 inverse transform (T.81 A.3.3) in
// the Arai-Agui-Nakajima factorisation in 16-bit fixed point, convert
// full-range levels to video range, store. All arithmetic wraps to 16 bits;
// only the final byte conversion saturates.
//
// Straight-line. Exact shortcuts for sparse blocks (only row 0 or column 0
// nonzero, rows or columns 4..7 zero) were tried in the decoders on natural
// photos and showed no gain beyond the noise: the branch on the block's
// shape costs what the skipped work is worth. No figure was kept;
// bench/run.sh with and without such a shortcut is the test to repeat.
#include <cstddef>
#include <cstring>

#include "idct/aan16.h"
#include "idct/aan16_constants.h"

namespace mjframe {

namespace {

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

// The product wraps before the clamp, so far-overshooting levels fold over.
inline uint8_t to_sample(int16_t p, int32_t factor, int32_t offset) {
    const int32_t s = p >> LEVEL_SHIFT;
    int32_t v = (wrap(s * factor) >> RANGE_SHIFT) + offset + SAMPLE_BIAS;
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

// 4:4:4 chroma into 4:2:0 planes: the halved rows, then pairs of columns.
void store_quartered(const block8& rows, uint8_t* plane, int32_t offset, int32_t stride) {
    for (int32_t j = 0; j < 4; ++j) {
        const auto& a = rows[static_cast<size_t>(2 * j)];
        const auto& b = rows[static_cast<size_t>(2 * j + 1)];
        std::array<int32_t, 8> mean;
        for (size_t c = 0; c < 8; ++c) mean[c] = (a[c] + b[c] + 1) >> 1;
        std::array<uint8_t, 4> quarter;
        for (size_t i = 0; i < 4; ++i) {
            quarter[i] = static_cast<uint8_t>((mean[2 * i] + mean[2 * i + 1] + 1) >> 1);
        }
        std::memcpy(row_at(plane, offset, stride, j), quarter.data(), 4);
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
    const block8 rows = to_samples(reconstruct(quant, coefs), CHROMA_FACTOR, CHROMA_OFFSET);
    if (write_all_rows != 0) {
        store_rows(rows, plane, offset, stride);
    } else {
        store_halved(rows, plane, offset, stride);
    }
}

void idct_put_chroma_quarter_scalar(const scaled_quant_table& quant, const coef_block& coefs,
                                    uint8_t* plane, int32_t offset, int32_t stride) {
    store_quartered(to_samples(reconstruct(quant, coefs), CHROMA_FACTOR, CHROMA_OFFSET), plane,
                    offset, stride);
}

namespace {

// One half of a paired table.
scaled_quant_table half_of(const paired_quant_table& paired, size_t half) {
    scaled_quant_table t{};
    for (size_t r = 0; r < 8; ++r) {
        for (size_t c = 0; c < 8; ++c) t.m[8 * r + c] = paired.m[16 * r + 8 * half + c];
    }
    return t;
}

}  // namespace

void idct_put_luma_pair_scalar(const scaled_quant_table& quant, const coef_block& a,
                               const coef_block& b, uint8_t* plane, int32_t offset,
                               int32_t stride) {
    idct_put_luma_scalar(quant, a, plane, offset, stride);
    idct_put_luma_scalar(quant, b, plane, offset + 8, stride);
}

void idct_put_chroma_pair_scalar(const paired_quant_table& quant, const coef_block& a,
                                 const coef_block& b, uint8_t* plane_a, uint8_t* plane_b,
                                 int32_t offset, int32_t stride, int32_t write_all_rows) {
    idct_put_chroma_scalar(half_of(quant, 0), a, plane_a, offset, stride, write_all_rows);
    idct_put_chroma_scalar(half_of(quant, 1), b, plane_b, offset, stride, write_all_rows);
}

void idct_put_chroma_quarter_pair_scalar(const paired_quant_table& quant, const coef_block& a,
                                         const coef_block& b, uint8_t* plane_a, uint8_t* plane_b,
                                         int32_t offset, int32_t stride) {
    idct_put_chroma_quarter_scalar(half_of(quant, 0), a, plane_a, offset, stride);
    idct_put_chroma_quarter_scalar(half_of(quant, 1), b, plane_b, offset, stride);
}

}  // namespace mjframe
