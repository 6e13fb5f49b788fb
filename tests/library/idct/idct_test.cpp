// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "idct/aan16.h"
#include "idct/coefficient_order.h"
#include "support/oracles.h"

using namespace mjframe;

namespace {

using luma_fn = void (*)(const scaled_quant_table&, const coef_block&, uint8_t*, int32_t,
                         int32_t);
using chroma_fn = void (*)(const scaled_quant_table&, const coef_block&, uint8_t*, int32_t,
                           int32_t, int32_t);

using quarter_fn = void (*)(const scaled_quant_table&, const coef_block&, uint8_t*, int32_t,
                            int32_t);

// One implementation's entry points, with the name that failure messages print. The pointer types
// pin the shared signatures, so a kernel whose parameters differ doesn't compile into the table.
struct variant {
    const char* name;
    luma_fn luma;
    chroma_fn chroma;
    quarter_fn quarter;
};

// Built once, on the first call. The scalar kernels must stay first, because the accuracy test
// picks them as variants()[0]. The SIMD entries sit behind their build macros, and the last entry
// calls the undecorated functions that library users call.
const std::vector<variant>& variants() {
    static const std::vector<variant> all = {
        {"scalar", idct_put_luma_scalar, idct_put_chroma_scalar, idct_put_chroma_quarter_scalar},
#if MJFRAME_USE_SSE2
        {"sse2", idct_put_luma_sse2, idct_put_chroma_sse2, idct_put_chroma_quarter_sse2},
#endif
#if MJFRAME_USE_NEON
        {"neon", idct_put_luma_neon, idct_put_chroma_neon, idct_put_chroma_quarter_neon},
#endif
        {"dispatched", idct_put_luma, idct_put_chroma, idct_put_chroma_quarter},
    };
    return all;
}

// chroma_quarter: 4 rows of 4 samples (4:4:4 chroma).
enum class kernel { luma, chroma, chroma_halved, chroma_quarter };

using rows8 = std::array<std::array<uint8_t, 8>, 8>;

// A plane larger than the block, guard-filled, with the block at an odd
// offset and an odd stride, so a store outside the block's rows shows.
constexpr int32_t STRIDE = 37;
// The plane has 12 * 37 = 444 bytes. The block starts at 79 and an eight-row block ends at 79 + 7
// * 37 + 7 = 345, so guard bytes lie before it, between its rows and for 98 bytes after it.
constexpr int32_t PLANE_ROWS = 12;
constexpr int32_t OFFSET = 2 * STRIDE + 5;
constexpr uint8_t GUARD = 0xEE;

// Runs one kernel, checks that it kept its inputs and wrote only its rows,
// and returns the rows it wrote (4 for halved chroma; the rest zero).
rows8 run(const variant& v, kernel k, const scaled_quant_table& quant, const coef_block& coefs) {
    // The kernels take const references, but a copy is the way to notice a store that reaches the
    // inputs anyway, for example through a cast in SIMD code.
    const scaled_quant_table quant_before = quant;
    const coef_block coefs_before = coefs;
    std::vector<uint8_t> plane(STRIDE * PLANE_ROWS, GUARD);
    switch (k) {
        case kernel::luma: v.luma(quant, coefs, plane.data(), OFFSET, STRIDE); break;
        // The last argument selects the output height: 1 writes all eight rows, 0 writes four rows
        // averaged from pairs.
        case kernel::chroma: v.chroma(quant, coefs, plane.data(), OFFSET, STRIDE, 1); break;
        case kernel::chroma_halved: v.chroma(quant, coefs, plane.data(), OFFSET, STRIDE, 0); break;
        case kernel::chroma_quarter: v.quarter(quant, coefs, plane.data(), OFFSET, STRIDE); break;
    }
    EXPECT_EQ(quant.m, quant_before.m);
    EXPECT_EQ(coefs.c, coefs_before.c);
    const int32_t written_rows = k == kernel::chroma_halved || k == kernel::chroma_quarter ? 4 : 8;
    const int32_t written_columns = k == kernel::chroma_quarter ? 4 : 8;
    rows8 out{};
    for (int32_t i = 0; i < STRIDE * PLANE_ROWS; ++i) {
        // Maps a byte index back to the block's row and column: byte 119 is 40 past the offset, so
        // row 1, column 3. Division truncates toward zero, so byte 78 gives row 0, column -1;
        // without the i >= OFFSET test below it would pass as part of the block and index out of
        // range.
        const int32_t r = (i - OFFSET) / STRIDE;
        const int32_t c = (i - OFFSET) % STRIDE;
        if (i >= OFFSET && r < written_rows && c < written_columns) {
            out[static_cast<size_t>(r)][static_cast<size_t>(c)] = plane[static_cast<size_t>(i)];
        } else {
            EXPECT_EQ(plane[static_cast<size_t>(i)], GUARD) << "stray write at byte " << i;
        }
    }
    // Positions the kernel doesn't write stay zero here, and the expected blocks below are padded
    // with zeros in the same way, so whole arrays can be compared for each output size.
    return out;
}

scaled_quant_table uniform_multipliers(int16_t m) {
    scaled_quant_table q{};
    q.m.fill(m);
    return q;
}

// Builds a block from (natural index, value) pairs, where the index is 8 * row + column.
// Coefficients not listed are zero, and a repeated index keeps its last value.
coef_block block_of(std::initializer_list<std::pair<int, int16_t>> entries) {
    coef_block b{};
    for (auto [i, value] : entries) b.c[static_cast<size_t>(i)] = value;
    return b;
}

rows8 uniform_rows(uint8_t value) {
    rows8 r;
    for (auto& row : r) row.fill(value);
    return r;
}

// Pads four rows with four zero rows, to match what run() returns for halved chroma.
rows8 halved_rows(std::array<std::array<uint8_t, 8>, 4> four) {
    rows8 r{};
    std::copy(four.begin(), four.end(), r.begin());
    return r;
}

// Quartered chroma fills columns 0..3 of rows 0..3 only.
rows8 quarter_rows(std::array<std::array<uint8_t, 4>, 4> four) {
    rows8 r{};
    for (size_t j = 0; j < 4; ++j) std::copy(four[j].begin(), four[j].end(), r[j].begin());
    return r;
}

// Halved chroma fills rows 0..3 only.
rows8 uniform_halved_rows(uint8_t value) {
    rows8 r{};
    // The temporary from uniform_rows lives until the whole call ends, so the reference to its
    // first row stays valid while it is copied four times.
    std::fill(r.begin(), r.begin() + 4, uniform_rows(value)[0]);
    return r;
}

// One input with its expected samples. The quant field holds multipliers ready for the kernel, not
// quantiser values, so a case can bypass prepare_multipliers.
struct known_answer {
    const char* what;
    kernel k;
    scaled_quant_table quant;
    coef_block coefs;
    rows8 expected;
};

std::vector<known_answer> known_answers() {
    std::vector<known_answer> cases;

    // Zero input gives level 0 whatever the multipliers.
    scaled_quant_table arbitrary{};
    std::mt19937 rng(11);
    for (auto& m : arbitrary.m) m = static_cast<int16_t>(rng());
    cases.push_back({"zero block, luma", kernel::luma, arbitrary, {}, uniform_rows(126)});
    cases.push_back({"zero block, chroma", kernel::chroma, arbitrary, {}, uniform_rows(128)});
    cases.push_back({"zero block, halved chroma", kernel::chroma_halved, arbitrary, {},
                     uniform_halved_rows(128)});
    cases.push_back({"zero block, quartered chroma", kernel::chroma_quarter, arbitrary, {},
                     quarter_rows({{{128, 128, 128, 128}, {128, 128, 128, 128},
                                    {128, 128, 128, 128}, {128, 128, 128, 128}}})});

    // DC only, DC quantiser 8 (multiplier 32): every sample at level L. The
    // range products wrap before the clamp: 297 * 112 folds chroma over, and
    // at 300 luma folds too.
    quant_table eights{};
    eights.values.fill(8);
    // With quantiser 8 the DC coefficient equals the sample level. Level 16 gives luma 126 + 16 *
    // 110 / 128 = 139 and chroma 128 + 16 * 112 / 128 = 142, fractions dropped. For 297 the chroma
    // product 33264 wraps to -32272 and clamps to 0, while the luma product 32670 still fits and
    // clamps to 255.
    const scaled_quant_table dc32 = prepare_multipliers(eights);
    const struct {
        int16_t level;
        uint8_t luma, chroma;
    } levels[] = {{16, 139, 142}, {127, 235, 239}, {128, 236, 240}, {-128, 16, 16},
                  {200, 255, 255}, {-200, 0, 0},   {297, 255, 0},   {300, 0, 0}};
    for (const auto& l : levels) {
        const coef_block dc = block_of({{0, l.level}});
        cases.push_back({"DC level, luma", kernel::luma, dc32, dc, uniform_rows(l.luma)});
        cases.push_back({"DC level, chroma", kernel::chroma, dc32, dc, uniform_rows(l.chroma)});
        // Averaging two equal rows gives the same value, (142 + 142 + 1) >> 1 = 142, so the halved
        // output shares the chroma expectation.
        cases.push_back({"DC level, halved chroma", kernel::chroma_halved, dc32, dc,
                         uniform_halved_rows(l.chroma)});
    }

    // One horizontal (index 1) or vertical (index 8) frequency.
    const scaled_quant_table m16 = uniform_multipliers(16);
    const std::array<uint8_t, 8> ramp = {129, 128, 127, 126, 125, 123, 122, 122};
    rows8 columns_ramp;
    // A horizontal frequency varies along a row, so all eight rows are the same ramp; the vertical
    // case below is its transpose. A kernel that mixes up rows and columns fails both cases.
    columns_ramp.fill(ramp);
    cases.push_back(
        {"horizontal frequency 1", kernel::luma, m16, block_of({{1, 8}}), columns_ramp});
    rows8 rows_ramp;
    for (size_t r = 0; r < 8; ++r) rows_ramp[r].fill(ramp[r]);
    cases.push_back({"vertical frequency 1", kernel::luma, m16, block_of({{8, 8}}), rows_ramp});

    // A mixed block through all three outputs.
    const coef_block mixed = block_of({{0, 20}, {1, -7}, {2, 2}, {8, 5}, {9, 3}});
    cases.push_back({"mixed block, luma", kernel::luma, m16, mixed,
                     {{{135, 135, 134, 135, 135, 137, 138, 138},
                       {134, 134, 134, 134, 135, 136, 138, 138},
                       {133, 133, 133, 133, 135, 136, 138, 138},
                       {132, 132, 132, 132, 134, 135, 137, 138},
                       {131, 131, 131, 132, 133, 135, 137, 138},
                       {130, 130, 130, 131, 132, 134, 136, 137},
                       {129, 129, 129, 130, 132, 134, 136, 137},
                       {128, 128, 129, 130, 132, 133, 136, 137}}}});
    cases.push_back({"mixed block, chroma", kernel::chroma, m16, mixed,
                     {{{137, 137, 136, 137, 137, 139, 140, 141},
                       {136, 136, 136, 136, 137, 138, 140, 141},
                       {135, 135, 135, 135, 137, 138, 140, 141},
                       {135, 135, 135, 135, 136, 137, 139, 140},
                       {133, 133, 133, 134, 135, 137, 139, 140},
                       {132, 132, 132, 133, 135, 136, 138, 139},
                       {131, 131, 131, 132, 134, 136, 138, 139},
                       {130, 130, 131, 132, 134, 135, 138, 139}}}});
    // Each row is the rounded average of two rows of the full chroma block above: the first column
    // of rows 0 and 1 gives (137 + 136 + 1) >> 1 = 137. If the full expectation changes, this one
    // and the quartered one must change with it.
    cases.push_back({"mixed block, halved chroma", kernel::chroma_halved, m16, mixed,
                     halved_rows({{{137, 137, 136, 137, 137, 139, 140, 141},
                                   {135, 135, 135, 135, 137, 138, 140, 141},
                                   {133, 133, 133, 134, 135, 137, 139, 140},
                                   {131, 131, 131, 132, 134, 136, 138, 139}}})});
    // The halved rows above, their columns averaged in pairs by the same
    // rounding: (136 + 137 + 1) >> 1 = 137, (137 + 139 + 1) >> 1 = 138, ...
    cases.push_back({"mixed block, quartered chroma", kernel::chroma_quarter, m16, mixed,
                     quarter_rows({{{137, 137, 138, 141},
                                    {135, 135, 138, 141},
                                    {133, 134, 136, 140},
                                    {131, 132, 135, 139}}})});
    return cases;
}

TEST(Idct, KnownAnswersInEveryVariant) {
    const auto cases = known_answers();
    for (const variant& v : variants()) {
        for (const auto& t : cases) {
            // The DC value is part of the trace because the level cases share their descriptions
            // and would otherwise look alike in a failure.
            SCOPED_TRACE(testing::Message() << v.name << ": " << t.what << ", DC " << t.coefs.c[0]);
            EXPECT_EQ(run(v, t.k, t.quant, t.coefs), t.expected);
        }
    }
}

// The fixed-point transform stays within a few steps of the exact inverse
// DCT on every basis function and on quantised blocks of random pictures:
// this covers the frequency paths that the known answers leave out.
TEST(Idct, TracksTheExactInverseDct) {
    std::mt19937 rng(5);
    // The two members use different orders: quant is in zigzag order, as in a DQT segment, and
    // coefs is in natural order, as the kernels read it.
    struct input {
        quant_table quant;
        coef_block coefs;
    };
    std::vector<input> inputs;
    quant_table sixteens{};
    sixteens.values.fill(16);
    for (int i = 0; i < 64; ++i) {
        for (int16_t amplitude : {-20, -5, -1, 1, 5, 20}) {
            inputs.push_back({sixteens, block_of({{i, amplitude}})});
        }
    }
    for (int trial = 0; trial < 400; ++trial) {
        std::array<double, 64> pixels;
        // The generator's sequence is fixed by the standard, but the distributions' algorithm is
        // not, so the pictures can differ between standard libraries. Samples stay within 90 + 35
        // = 125 of zero, inside the level-shifted 8-bit range.
        const double base = std::uniform_real_distribution<double>(-90, 90)(rng);
        const double spread = std::uniform_real_distribution<double>(0, 35)(rng);
        std::uniform_real_distribution<double> noise(-spread, spread);
        for (auto& p : pixels) p = base + noise(rng);
        input in{};
        // Odd trials draw quantisers from 8 to 15, even ones from 8 to 67. None can be zero, which
        // the division below needs.
        for (auto& q : in.quant.values) q = static_cast<uint16_t>(8 + rng() % (trial % 2 ? 8 : 60));
        const auto f = testsupport::forward_dct_reference(pixels);
        for (size_t k = 0; k < 64; ++k) {
            // Pairs the zigzag-ordered quantiser with the natural-ordered coefficient: k = 2 goes
            // to n = 8, row 1, column 0. Using k for both would quantise most frequencies with
            // another one's step.
            const auto n = static_cast<size_t>(zigzag_to_natural[k]);
            in.coefs.c[n] = static_cast<int16_t>(std::lround(f[n] / in.quant.values[k]));
        }
        inputs.push_back(in);
    }

    natural_quant natural{};
    int worst_luma = 0;
    int worst_chroma = 0;
    for (const auto& in : inputs) {
        quant_to_natural(in.quant, natural);
        std::array<double, 64> dequantised;
        // The reference path multiplies by the plain quantiser in natural order, while the kernel
        // path below gets scaled multipliers from the same zigzag table, so a mistake in the
        // scaling or the reordering also shows up as error.
        for (size_t i = 0; i < 64; ++i) dequantised[i] = in.coefs.c[i] * double(natural[i]);
        const auto level = testsupport::inverse_dct_reference(dequantised);
        const scaled_quant_table m = prepare_multipliers(in.quant);
        // Accuracy is measured on the scalar kernels alone; the other variants are held to the
        // known answers.
        const rows8 luma = run(variants()[0], kernel::luma, m, in.coefs);
        const rows8 chroma = run(variants()[0], kernel::chroma, m, in.coefs);
        for (size_t i = 0; i < 64; ++i) {
            // The same range mapping as the kernels, but in floating point and without wrapping:
            // level 128 gives 236 for luma and 240 for chroma.
            const double exact_luma = std::clamp(126 + level[i] * 110 / 128, 0.0, 255.0);
            const double exact_chroma = std::clamp(128 + level[i] * 112 / 128, 0.0, 255.0);
            const auto error = [](uint8_t got, double exact) {
                // The difference is rounded to whole steps, so the limit of 4 accepts anything
                // below 4.5.
                return static_cast<int>(std::lround(std::abs(got - exact)));
            };
            worst_luma = std::max(worst_luma, error(luma[i / 8][i % 8], exact_luma));
            worst_chroma = std::max(worst_chroma, error(chroma[i / 8][i % 8], exact_chroma));
        }
    }
    // The multipliers' own rounding (2 fraction bits) and the 8-bit
    // constants cost up to 4 steps; a miswired butterfly costs tens.
    EXPECT_LE(worst_luma, 4);
    EXPECT_LE(worst_chroma, 4);
}

}  // namespace
