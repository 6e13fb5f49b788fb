// The vector marker search against its scalar twin and the byte-by-byte
// contract, checkasm style: every length 0..300 at all 64 alignment phases,
// random and extreme contents, the range ending exactly at the end of its
// heap block (an over-read trips ASan) and 0xFF bytes just before its start
// (a read there changes the answer).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>

#include "parse/marker_scan.h"

using namespace mjframe;

namespace {

int32_t reference(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    for (int32_t j = 0; j + 1 < n; ++j) {
        if (p[j] == 0xFF) return j + 1;
    }
    return n - 1;
}

// phase + n bytes from a 64-byte aligned heap block, the range at offset
// phase, so it starts at every phase of a 64-byte line and ends at the
// block's end.
struct phased_range {
    struct release {
        void operator()(uint8_t* b) const { ::operator delete[](b, std::align_val_t{64}); }
    };
    std::unique_ptr<uint8_t[], release> block;
    uint8_t* p;
    int32_t n;

    phased_range(int32_t phase, int32_t size)
        : block(static_cast<uint8_t*>(::operator new[](static_cast<size_t>(phase + size),
                                                       std::align_val_t{64}))),
          p(block.get() + phase),
          n(size) {
        std::memset(block.get(), 0xFF, static_cast<size_t>(phase));
    }
};

// All three give the contract's answer for one range.
testing::AssertionResult all_agree(const phased_range& r, int32_t phase, const char* what) {
    const int32_t want = reference(r.p, r.n);
    const int32_t scalar = find_marker_scalar(r.p, r.n);
    const int32_t chosen = find_marker(r.p, r.n);
#if MJFRAME_USE_SSE2
    const int32_t vector = find_marker_sse2(r.p, r.n);
#else
    const int32_t vector = want;
#endif
    if (scalar == want && chosen == want && vector == want) return testing::AssertionSuccess();
    return testing::AssertionFailure() << what << ", n " << r.n << ", phase " << phase
                                       << ": contract " << want << ", scalar " << scalar
                                       << ", vector " << vector << ", find_marker " << chosen;
}

TEST(MarkerScanKernels, EveryLengthPhaseAndContent) {
    std::mt19937 rng(0xFF00);
    for (int32_t n = 0; n <= 300; ++n) {
        for (int32_t phase = 0; phase < 64; ++phase) {
            phased_range r(phase, n);
            uint8_t* p = r.p;

            std::memset(p, 0x00, static_cast<size_t>(n));
            ASSERT_TRUE(all_agree(r, phase, "all zero"));
            std::memset(p, 0xFF, static_cast<size_t>(n));
            ASSERT_TRUE(all_agree(r, phase, "all 0xFF"));
            // 0xFE and 0x7F differ from 0xFF in one bit: a compare that looks
            // at fewer bits, or signed, shows.
            for (int32_t i = 0; i < n; ++i) p[i] = i % 2 ? 0xFE : 0x7F;
            ASSERT_TRUE(all_agree(r, phase, "near misses"));

            // A lone 0xFF at every position, the last one included, over
            // bytes that are never 0xFF.
            for (int32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng() % 255);
            ASSERT_TRUE(all_agree(r, phase, "no 0xFF"));
            for (int32_t j = 0; j < n; ++j) {
                const uint8_t keep = p[j];
                p[j] = 0xFF;
                ASSERT_TRUE(all_agree(r, phase, "single 0xFF"));
                // A second, later 0xFF never wins.
                if (j + 1 < n) {
                    const int32_t later = j + 1 + static_cast<int32_t>(rng() % (n - j - 1));
                    const uint8_t keep_later = p[later];
                    p[later] = 0xFF;
                    ASSERT_TRUE(all_agree(r, phase, "two 0xFF"));
                    p[later] = keep_later;
                }
                p[j] = keep;
            }

            // Entropy-coded data at several 0xFF densities.
            for (uint32_t one_in : {2u, 16u, 256u}) {
                for (int32_t i = 0; i < n; ++i) {
                    p[i] = rng() % one_in == 0 ? 0xFF : static_cast<uint8_t>(rng());
                }
                ASSERT_TRUE(all_agree(r, phase, "random"));
            }
        }
    }
}

// The extractor's walk: each search starts at the code byte the previous
// one reported, over a long range, so every block boundary meets a 0xFF
// sometime.
TEST(MarkerScanKernels, MarkerWalkOverLongData) {
    std::mt19937 rng(0xD9);
    for (uint32_t one_in : {3u, 64u, 300u}) {
        for (int32_t phase : {0, 1, 15, 33, 63}) {
            phased_range r(phase, 100003);
            for (int32_t i = 0; i < r.n; ++i) {
                r.p[i] = rng() % one_in == 0 ? 0xFF : static_cast<uint8_t>(rng() % 255);
            }
            int32_t pos = 0, steps = 0;
            for (;;) {
                const int32_t want = reference(r.p + pos, r.n - pos);
                ASSERT_EQ(find_marker(r.p + pos, r.n - pos), want) << "at " << pos;
                ASSERT_EQ(find_marker_scalar(r.p + pos, r.n - pos), want) << "at " << pos;
                if (want == 0 || pos + want == r.n - 1) break;
                pos += want;
                ++steps;
            }
            EXPECT_GT(steps, r.n / static_cast<int32_t>(one_in) / 2);
        }
    }
}

}  // namespace
