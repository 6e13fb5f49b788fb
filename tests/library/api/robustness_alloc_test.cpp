// SPDX-License-Identifier: BSD-2-Clause
// decode_frame obtains two heap buffers. A failure injected at either gives
// DEC_ERR_MEMORY with nothing leaked and out_frame untouched, and every other
// path, success or failure, releases exactly what it obtained. Checked over
// valid frames of both paths and over damaged ones that fail at each stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "frame/frame_driver.h"
#include "robustness_checks.h"
#include "support/libjpeg_codec.h"

namespace {

using namespace testsupport;

struct tracking_allocator {
    int fail_at = -1;  // index of the allocation that returns null
    int requests = 0;
    int live = 0;
    static void* allocate(size_t size, void* context) {
        auto* self = static_cast<tracking_allocator*>(context);
        if (self->requests++ == self->fail_at) return nullptr;
        void* block = std::malloc(size);
        if (block != nullptr) ++self->live;
        return block;
    }
    static void release(void* block, void* context) {
        if (block == nullptr) return;
        --static_cast<tracking_allocator*>(context)->live;
        std::free(block);
    }
};

struct run {
    int32_t result;
    int requests;
    int live;
    bool untouched;
};

run decode_tracked(const bytes& frame, int fail_at, size_t out_size, bool force_generic) {
    tracking_allocator a;
    a.fail_at = fail_at;
    const mjframe::decode_options options{tracking_allocator::allocate,
                                          tracking_allocator::release, &a, force_generic, false};
    const bytes exact(frame);
    std::vector<uint8_t> out(out_size + robustness::guard_bytes, 0x5A);
    const int32_t r = mjframe::decode_frame_with(static_cast<int32_t>(exact.size()), exact.data(),
                                                 out.data(), options);
    bool untouched = true;
    for (uint8_t b : out) untouched = untouched && b == 0x5A;
    return {r, a.requests, a.live, untouched};
}

int32_t reported_size(const bytes& frame) {
    int32_t size = 0, h = 0, w = 0, r1 = 0, r2 = 0, mode = 0;
    const int32_t r = get_frame_properties(static_cast<int32_t>(frame.size()), frame.data(), &size,
                                           &h, &w, &r1, &r2, &mode);
    return r == DEC_OK ? size : 0;
}

std::vector<bytes> frames_to_check() {
    std::vector<bytes> frames;
    const encode_options valid[] = {
        {.width = 48, .height = 32, .is420 = true},
        {.width = 40, .height = 24, .is420 = false, .optimize = true, .restart_mcus = 2},
        {.width = 64, .height = 48, .is420 = true, .optimize = true, .restart_rows = 1},
    };
    std::mt19937 rng(7);
    for (const auto& o : valid) {
        const bytes frame = encode_jpeg(o);
        frames.push_back(frame);
        // Cut short (fails in the extractor or a decoder) and damaged at
        // random (fails anywhere, or decodes).
        frames.push_back(bytes(frame.begin(), frame.end() - 2));
        frames.push_back(bytes(frame.begin(), frame.begin() + static_cast<long>(frame.size() * 3 / 4)));
        for (int i = 0; i < 40; ++i) {
            bytes m = frame;
            for (int e = 0; e < 3; ++e) m[2 + rng() % (m.size() - 4)] = static_cast<uint8_t>(rng());
            frames.push_back(m);
        }
    }
    return frames;
}

TEST(RobustnessAlloc, FailureAtEitherBufferLeavesNothingBehind) {
    int memory_failures = 0;
    for (const bytes& frame : frames_to_check()) {
        const int32_t size = reported_size(frame);
        if (size <= 0 || size > robustness::max_decoded_bytes) continue;
        for (bool generic : {false, true}) {
            const run plain = decode_tracked(frame, -1, static_cast<size_t>(size), generic);
            EXPECT_EQ(plain.live, 0);
            // Either both buffers were obtained, or the frame was refused
            // before any allocation (and then nothing was written).
            ASSERT_TRUE(plain.requests == 2 || plain.requests == 0) << plain.requests;
            if (plain.requests == 0) {
                EXPECT_NE(plain.result, DEC_OK);
                EXPECT_TRUE(plain.untouched);
                continue;
            }
            for (int fail_at : {0, 1}) {
                const run failed = decode_tracked(frame, fail_at, static_cast<size_t>(size), generic);
                EXPECT_EQ(failed.result, DEC_ERR_MEMORY) << "allocation " << fail_at;
                EXPECT_EQ(failed.requests, fail_at + 1);
                EXPECT_EQ(failed.live, 0) << "allocation " << fail_at;
                EXPECT_TRUE(failed.untouched) << "allocation " << fail_at;
                ++memory_failures;
            }
        }
    }
    EXPECT_GT(memory_failures, 100);
}

}  // namespace
