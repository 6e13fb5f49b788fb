// SPDX-License-Identifier: BSD-2-Clause
// Seeded random damage to small valid frames: bit flips and byte
// replacements, in the headers and in the entropy-coded data, a few thousand
// per frame. Every damaged frame gives a defined result through both entry
// points and the generic loop, with no fault and no write past the reported
// size; one that decodes writes every byte of its buffer.
#include <gtest/gtest.h>

#include <random>

#include "robustness_checks.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

namespace {

using namespace testsupport;

struct fixture {
    const char* name;
    encode_options options;
};

const fixture fixtures[] = {
    {"420 standard", {.width = 48, .height = 32, .is420 = true, .quality = 90}},
    {"422 standard, restart every 2 MCUs",
     {.width = 40, .height = 24, .is420 = false, .restart_mcus = 2}},
    {"420 optimised, restart every row",
     {.width = 40, .height = 32, .is420 = true, .optimize = true, .restart_rows = 1}},
    {"422 optimised", {.width = 56, .height = 16, .is420 = false, .optimize = true}},
};

constexpr int mutations_per_region = 1500;

// Bytes that steer a parser or extractor: marker prefix, stuffing, restart
// and end codes, segment codes, sampling factors.
constexpr uint8_t interesting[] = {0xFF, 0x00, 0xD0, 0xD7, 0xD8, 0xD9, 0xDA, 0xC0,
                                   0xC4, 0xDB, 0xDD, 0x22, 0x21, 0x11, 0x7F, 0x80};

bytes mutate(const bytes& frame, size_t from, size_t to, std::mt19937& rng) {
    bytes m = frame;
    std::uniform_int_distribution<size_t> at(from, to - 1);
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int e = 0; e < edits; ++e) {
        const size_t i = at(rng);
        switch (rng() % 3) {
            case 0: m[i] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: m[i] = static_cast<uint8_t>(rng()); break;
            default: m[i] = interesting[rng() % std::size(interesting)]; break;
        }
    }
    return m;
}

TEST(RobustnessMutation, DamagedFramesFailCleanly) {
    std::mt19937 rng(20240611);
    for (const auto& f : fixtures) {
        const bytes frame = encode_jpeg(f.options);
        const parsed_frame parsed = parse_frame(frame);
        ASSERT_EQ(parsed.result, DEC_OK) << f.name;
        const auto entropy_start = static_cast<size_t>(parsed.state.info.entropy_start);
        ASSERT_LT(entropy_start + 2, frame.size()) << f.name;

        struct region {
            const char* name;
            size_t from, to;
        };
        // The EOI stays intact in the entropy region, so that damage there
        // reaches the decoders rather than the extractor's end test.
        const region regions[] = {{"headers", 2, entropy_start},
                                  {"entropy-coded data", entropy_start, frame.size() - 2}};
        for (const auto& r : regions) {
            int decoded = 0;
            for (int i = 0; i < mutations_per_region; ++i) {
                const bytes m = mutate(frame, r.from, r.to, rng);
                const robustness::outcome o = robustness::check_frame(m);
                ASSERT_EQ(o.problem, "") << f.name << ", " << r.name << ", mutation " << i;
                decoded += o.decoded == DEC_OK ? 1 : 0;
            }
            // The damage must leave enough frames intact for the decoders to
            // run, or the test would only exercise the parser.
            EXPECT_GT(decoded, mutations_per_region / 20) << f.name << ", " << r.name;
        }
    }
}

}  // namespace
