// SPDX-License-Identifier: BSD-2-Clause
// The NEON kernels against their scalar twins, as idct_kernels_test and
// marker_scan_kernels_test do for SSE2: identical results on random and
// extreme inputs, nothing written outside the block, nothing read outside
// the range. Runs on aarch64 builds with MJFRAME_NEON on (under QEMU in
// scripts/cross-test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "huffman/standard_tables.h"
#include "huffman/lane_match.h"
#include "huffman/decode_table.h"
#include "idct/aan16.h"
#include "idct/coefficient_order.h"
#include "parse/marker_scan.h"
#include "support/frame_builder.h"

using namespace mjframe;

namespace {

#if MJFRAME_USE_NEON

int16_t pick(std::mt19937& rng, std::initializer_list<int16_t> values) {
    return values.begin()[rng() % values.size()];
}
int16_t any16(std::mt19937& rng) { return static_cast<int16_t>(rng()); }

struct idct_input {
    scaled_quant_table quant;
    coef_block coefs;
};

// Baseline-sized coefficients under real 8-bit tables, anything at all,
// the 16-bit extremes densely, DC only, and sparse blocks whose products
// wrap (256 * 256, -32768 * 2): every intermediate of the transform wraps
// in some of them.
idct_input idct_case(std::mt19937& rng, int kind) {
    idct_input in{};
    switch (kind) {
        case 0: {
            quant_table q{};
            for (auto& v : q.values) v = static_cast<uint16_t>(1 + rng() % (rng() % 2 ? 255 : 24));
            in.quant = prepare_multipliers(q);
            for (auto& c : in.coefs.c) {
                c = rng() % 3 ? 0 : static_cast<int16_t>(static_cast<int32_t>(rng() % 4095) - 2047);
            }
            break;
        }
        case 1:
            for (auto& m : in.quant.m) m = any16(rng);
            for (auto& c : in.coefs.c) c = any16(rng);
            break;
        case 2:
            for (auto& m : in.quant.m) m = pick(rng, {-32768, 32767, -1, 1, 1962, any16(rng)});
            for (auto& c : in.coefs.c) c = pick(rng, {-32768, 32767, -32767, 0, 1, -1});
            break;
        case 3:
            for (auto& m : in.quant.m) m = any16(rng);
            in.coefs.c[0] = pick(rng, {-32768, 32767, any16(rng), static_cast<int16_t>(rng() % 4096 - 2048)});
            break;
        default:
            for (auto& m : in.quant.m) m = pick(rng, {32767, -32768, 1962, 256, 2, 0, any16(rng)});
            for (int n = 0; n < 4; ++n) {
                in.coefs.c[rng() % 64] = pick(rng, {32767, -32768, 256, -2048, 2047, any16(rng)});
            }
            break;
    }
    return in;
}

enum class idct_kernel { luma, chroma, chroma_halved };

std::vector<uint8_t> run_idct(bool neon, idct_kernel k, const idct_input& in, int32_t offset,
                              int32_t stride, std::vector<uint8_t> plane) {
    const idct_input before = in;
    if (k == idct_kernel::luma) {
        (neon ? idct_put_luma_neon : idct_put_luma_scalar)(in.quant, in.coefs, plane.data(), offset,
                                                           stride);
    } else {
        const int32_t all = k == idct_kernel::chroma ? 1 + offset % 5 : 0;
        (neon ? idct_put_chroma_neon : idct_put_chroma_scalar)(in.quant, in.coefs, plane.data(),
                                                               offset, stride, all);
    }
    EXPECT_EQ(in.quant.m, before.quant.m);
    EXPECT_EQ(in.coefs.c, before.coefs.c);
    return plane;
}

TEST(NeonKernels, IdctMatchesScalar) {
    std::mt19937 rng(0xA64);
    constexpr int32_t GUARD = 24;
    for (int trial = 0; trial < 20000; ++trial) {
        const idct_input in = idct_case(rng, trial % 5);
        const int32_t stride = 8 + static_cast<int32_t>(rng() % 57);
        const int32_t offset = GUARD + static_cast<int32_t>(rng() % 16);
        std::vector<uint8_t> background(static_cast<size_t>(offset + 7 * stride + 8 + GUARD));
        for (auto& b : background) b = static_cast<uint8_t>(rng());
        for (idct_kernel k : {idct_kernel::luma, idct_kernel::chroma, idct_kernel::chroma_halved}) {
            const auto scalar = run_idct(false, k, in, offset, stride, background);
            const auto neon = run_idct(true, k, in, offset, stride, background);
            // The scalar kernel writes only its block, so equal planes mean
            // the NEON one does too.
            ASSERT_EQ(neon, scalar) << "trial " << trial << ", kernel " << static_cast<int>(k);
        }
    }
}

// Every length 0..200 at five phases of a vector, ending at the end of
// its heap block (an over-read trips ASan), with 0xFF bytes just before the
// start; contents: none, all, near misses (0xFE, 0x7F), a lone 0xFF at
// every position and random data at several densities.
TEST(NeonKernels, MarkerSearchMatchesScalar) {
    std::mt19937 rng(0xFFD9);
    for (int32_t n = 0; n <= 200; ++n) {
        for (int32_t phase : {0, 1, 3, 8, 15}) {
            std::vector<uint8_t> block(static_cast<size_t>(phase + n), 0xFF);
            uint8_t* p = block.data() + phase;
            auto agree = [&](const char* what) {
                const int32_t neon = find_marker_neon(p, n), scalar = find_marker_scalar(p, n);
                return testing::AssertionResult(neon == scalar)
                       << what << ", n " << n << ", phase " << phase << ": neon " << neon
                       << ", scalar " << scalar;
            };
            ASSERT_TRUE(agree("all 0xFF"));
            std::memset(p, 0, static_cast<size_t>(n));
            ASSERT_TRUE(agree("all zero"));
            for (int32_t i = 0; i < n; ++i) p[i] = i % 2 ? 0xFE : 0x7F;
            ASSERT_TRUE(agree("near misses"));
            for (int32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng() % 255);
            for (int32_t j = 0; j < n; ++j) {
                const uint8_t keep = p[j];
                p[j] = 0xFF;
                ASSERT_TRUE(agree("single 0xFF"));
                p[j] = keep;
            }
            for (uint32_t one_in : {2u, 16u, 256u}) {
                for (int32_t i = 0; i < n; ++i) {
                    p[i] = rng() % one_in == 0 ? 0xFF : static_cast<uint8_t>(rng());
                }
                ASSERT_TRUE(agree("random"));
            }
        }
    }
}

// Every 16-bit prefix (the low bits never take part) on the standard
// tables and on random valid ones built over earlier builds of the slot, so
// that stale lanes of a longer table are in the scan too.
TEST(NeonKernels, LaneMatcherMatchesScalar) {
    std::vector<huff_table_set> sets(1);
    std::memset(&sets[0], 0, sizeof sets[0]);
    build_standard_tables(sets[0]);
    std::mt19937 rng(0x1A4E);
    for (int trial = 0; trial < 12; ++trial) {
        huff_table_set s;
        prepare_huff_table_set(s);
        for (auto& slot : s.slots) {
            for (int build = 0; build < 1 + trial % 3; ++build) {
                std::array<uint8_t, 16> bits{};
                uint32_t room = 2;
                int total = 0;
                for (int len = 1; len <= 16 && total < 256; ++len) {
                    const uint32_t take = std::min<uint32_t>(room, rng() % 6 == 0 ? 0 : rng() % (room + 1));
                    bits[static_cast<size_t>(len - 1)] = static_cast<uint8_t>(std::min<uint32_t>(take, 256u - static_cast<uint32_t>(total)));
                    total += bits[static_cast<size_t>(len - 1)];
                    room = (room - bits[static_cast<size_t>(len - 1)]) * 2;
                }
                std::vector<uint8_t> vals(static_cast<size_t>(total));
                for (auto& v : vals) v = static_cast<uint8_t>(rng());
                build_huff_table(slot, testsupport::bits_vals_from(bits, vals));
            }
        }
        sets.push_back(s);
    }
    for (const auto& s : sets) {
        for (const auto& table : s.slots) {
            for (uint32_t top = 0; top < 65536; ++top) {
                const uint32_t window = (top << 16) | (rng() & 0xFFFF);
                ASSERT_EQ(decode_huff_symbol_neon(table, window),
                          decode_huff_symbol_scalar(table, window))
                    << std::hex << window;
            }
        }
    }
}

#else

TEST(NeonKernels, MatchScalar) { GTEST_SKIP() << "built without the NEON kernels"; }

#endif

}  // namespace
