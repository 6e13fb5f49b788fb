// The vector kernels against their scalar twins, checkasm style: the same
// inputs through both, identical bytes required, guard bytes around the
// output, inputs checked unchanged, random placement in the plane.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "idct/aan16.h"
#include "idct/coefficient_order.h"

using namespace mjframe;

namespace {

#if MJFRAME_USE_SSE2

struct kernel_input {
    scaled_quant_table quant;
    coef_block coefs;
};

int16_t pick(std::mt19937& rng, std::initializer_list<int16_t> values) {
    return values.begin()[rng() % values.size()];
}

int16_t any16(std::mt19937& rng) { return static_cast<int16_t>(rng()); }

// A picture-like block (gradient plus noise), transformed by the exact DCT
// of T.81 A.3.3 and quantised with a random 8-bit table: what a decoder sees.
kernel_input realistic(std::mt19937& rng) {
    const double pi = std::acos(-1.0);
    std::uniform_real_distribution<double> unit(-1, 1);
    const double base = 128 * unit(rng), gx = 20 * unit(rng), gy = 20 * unit(rng);
    const double noise = 40 * std::abs(unit(rng));
    std::array<double, 64> pixels;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            pixels[static_cast<size_t>(8 * y + x)] = base + gx * x + gy * y + noise * unit(rng);
        }
    }
    quant_table q{};
    const uint32_t q_max = rng() % 2 ? 255 : 24;
    for (auto& v : q.values) v = static_cast<uint16_t>(1 + rng() % q_max);
    kernel_input in{prepare_multipliers(q), {}};
    for (size_t k = 0; k < 64; ++k) {
        const auto n = static_cast<size_t>(zigzag_to_natural[k]);
        const int u = static_cast<int>(n % 8), v = static_cast<int>(n / 8);
        double sum = 0;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                sum += pixels[static_cast<size_t>(8 * y + x)] *
                       std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
            }
        }
        const double f = 0.25 * (u == 0 ? std::sqrt(0.5) : 1) * (v == 0 ? std::sqrt(0.5) : 1) * sum;
        in.coefs.c[n] = static_cast<int16_t>(std::lround(f / q.values[k]));
    }
    return in;
}

// Inputs that push every intermediate to wrap: full-range values, the
// 16-bit extremes, all-zero AC with any DC, the largest legal multiplier.
kernel_input extreme(std::mt19937& rng) {
    kernel_input in{};
    switch (rng() % 5) {
        case 0:  // anything at all
            for (auto& m : in.quant.m) m = any16(rng);
            for (auto& c : in.coefs.c) c = any16(rng);
            break;
        case 1:  // extremes and their neighbours, densely
            for (auto& m : in.quant.m) m = pick(rng, {-32768, 32767, -1, 1, 1962, any16(rng)});
            for (auto& c : in.coefs.c) c = pick(rng, {-32768, 32767, -32767, 0, 1, -1});
            break;
        case 2:  // DC only, any DC and multiplier
            for (auto& m : in.quant.m) m = any16(rng);
            in.coefs.c[0] =
                pick(rng, {-32768, 32767, any16(rng), static_cast<int16_t>(rng() % 4096 - 2048)});
            break;
        case 3:  // largest 8-bit multiplier with coefficients of baseline size
            in.quant.m.fill(1962);
            for (auto& c : in.coefs.c) {
                c = rng() % 3 ? 0 : static_cast<int16_t>(static_cast<int32_t>(rng() % 4095) - 2047);
            }
            break;
        default:  // sparse large coefficients under legal multipliers
            for (auto& m : in.quant.m) m = static_cast<int16_t>(rng() % 1963);
            for (int n = 0; n < 4; ++n) in.coefs.c[rng() % 64] = any16(rng);
            break;
    }
    return in;
}

// Sparse blocks of the shapes natural pictures give (only row 0, only
// column 0, the top-left 4x4 corner, the top four rows, anywhere), with
// values and multipliers that wrap every intermediate: the 16-bit extremes,
// multipliers up to 32767, and products that wrap to exactly 0 (256 * 256,
// -32768 * 2), which leave a nonzero coefficient where the dequantised
// block is zero.
kernel_input sparse(std::mt19937& rng) {
    kernel_input in{};
    // Rows and columns that may hold nonzero coefficients.
    static constexpr size_t shapes[][2] = {{1, 8}, {8, 1}, {4, 4}, {4, 8}, {8, 8}};
    const auto& [rows, columns] = shapes[rng() % 5];
    const uint32_t density = 1 + rng() % 4;  // one coefficient in `density` set
    for (auto& m : in.quant.m) {
        m = pick(rng, {32767, -32768, 1962, 256, 2, 1, 0, -1, any16(rng),
                       static_cast<int16_t>(rng() % 1963)});
    }
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            if (rng() % density != 0) continue;
            in.coefs.c[8 * r + c] = pick(rng, {32767, -32768, -32767, 256, -2048, 2047, 1, -1,
                                               any16(rng), static_cast<int16_t>(rng() % 64 - 32)});
        }
    }
    return in;
}

enum class kernel { luma, chroma, chroma_halved };

// Runs one kernel in a plane at a random offset and stride, between random
// guard bytes. Returns the whole plane.
std::vector<uint8_t> run(bool vector, kernel k, const kernel_input& in, int32_t offset,
                         int32_t stride, const std::vector<uint8_t>& background) {
    std::vector<uint8_t> plane = background;
    const kernel_input before = in;
    switch (k) {
        case kernel::luma:
            (vector ? idct_put_luma_sse2 : idct_put_luma_scalar)(in.quant, in.coefs, plane.data(),
                                                                 offset, stride);
            break;
        case kernel::chroma:
        case kernel::chroma_halved: {
            const int32_t all = k == kernel::chroma ? 1 + static_cast<int32_t>(offset % 5) : 0;
            (vector ? idct_put_chroma_sse2 : idct_put_chroma_scalar)(
                in.quant, in.coefs, plane.data(), offset, stride, all);
            break;
        }
    }
    EXPECT_EQ(in.quant.m, before.quant.m);
    EXPECT_EQ(in.coefs.c, before.coefs.c);
    return plane;
}

TEST(IdctKernels, VectorMatchesScalar) {
    std::mt19937 rng(0x1DC7);
    constexpr int32_t GUARD = 24;
    for (int trial = 0; trial < 45000; ++trial) {
        const kernel_input in =
            trial % 3 == 0 ? realistic(rng) : trial % 3 == 1 ? extreme(rng) : sparse(rng);
        const int32_t stride = 8 + static_cast<int32_t>(rng() % 57);
        const int32_t offset = GUARD + static_cast<int32_t>(rng() % 16);
        std::vector<uint8_t> background(static_cast<size_t>(offset + 7 * stride + 8 + GUARD));
        for (auto& b : background) b = static_cast<uint8_t>(rng());

        for (kernel k : {kernel::luma, kernel::chroma, kernel::chroma_halved}) {
            const auto scalar = run(false, k, in, offset, stride, background);
            const auto vector = run(true, k, in, offset, stride, background);
            ASSERT_EQ(vector, scalar) << "trial " << trial << ", kernel " << static_cast<int>(k)
                                      << ", stride " << stride;
            const int32_t rows = k == kernel::chroma_halved ? 4 : 8;
            for (int32_t i = 0; i < static_cast<int32_t>(background.size()); ++i) {
                const int32_t r = (i - offset) / stride, c = (i - offset) % stride;
                if (i >= offset && r < rows && c < 8) continue;
                ASSERT_EQ(scalar[static_cast<size_t>(i)], background[static_cast<size_t>(i)])
                    << "trial " << trial << ": write outside the block at byte " << i;
            }
        }
    }
}

#else

TEST(IdctKernels, VectorMatchesScalar) { GTEST_SKIP() << "built without vector kernels"; }

#endif

}  // namespace
