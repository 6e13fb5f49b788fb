// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/dc_frames.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

// Fills the output with 0xA5 first, so a byte the decoder never wrote can be told from a decoded
// one. The result code is checked with EXPECT_EQ because gtest's ASSERT macros cannot be used in a
// function that returns a value; after a mismatch the buffer still goes back to the caller.
std::vector<uint8_t> decode_into_fresh(const bytes& frame, int32_t expected_rc, size_t size,
                                       bool force_generic = false) {
    std::vector<uint8_t> out(size, 0xA5);
    const bytes exact(frame);
    auto options = mjframe::default_decode_options();
    options.force_generic = force_generic;
    EXPECT_EQ(mjframe::decode_frame_with(static_cast<int32_t>(exact.size()), exact.data(),
                                         out.data(), options),
              expected_rc);
    return out;
}

// Stays within -100 to 99 for non-negative arguments: g = 5, b = 2 gives 207 % 200 - 100 = -93.
int varied(int g, int b) { return ((g * 37 + b * 11) % 200) - 100; }
// Needs a restart interval of 1. From block 3 of MCU 0 (1291) to block 0 of MCU 1 (-1000) the step
// is -2291, more than 11 bits hold; with the predictor reset at each MCU, that block codes -1000
// instead.
int large_steps(int g, int b) { return (g % 2 == 0 ? 1000 : -1000) + b * 97; }

// DC-only frames: exact output for placement, prediction, restart resets,
// odd sizes, 4:2:2 rows and the padding columns and rows.
TEST(DecodeFrame, DcOnlyFramesDecodeExactly) {
    // The sizes set where restarts fall: 40x24 in 4:2:0 is 3x2 MCUs, so interval 2 ends mid-row,
    // while 48x40 with interval 3 ends exactly at each row. An interval of 100 exceeds the four
    // MCUs of 32x32, so no restart occurs.
    struct c {
        const char* name;
        dc_frame_layout layout;
    } cases[] = {
        {"4:2:0 odd size", {40, 24, true, 0, false, varied}},
        {"4:2:2 odd size", {40, 20, false, 0, false, varied}},
        {"4:2:0 restart 2 (mid-row)", {40, 24, true, 2, false, varied}},
        {"4:2:2 restart 3 of 5 per row", {80, 24, false, 3, false, varied}},
        {"4:2:0 restart one row", {48, 40, true, 3, false, varied}},
        {"4:2:0 restart 1", {17, 9, true, 1, false, large_steps}},
        {"4:2:0 restart beyond frame", {32, 32, true, 100, false, varied}},
        {"own tables 4:2:0", {40, 24, true, 0, true, varied}},
        {"own tables 4:2:2 restart 4", {72, 16, false, 4, true, varied}},
        {"one MCU", {1, 1, true, 0, false, varied}},
    };
    for (const auto& t : cases) {
        const dc_frame f = make_dc_frame(t.layout);
        for (bool generic : {false, true}) {
            const auto out = decode_into_fresh(f.data, DEC_OK, f.expected.size(), generic);
            EXPECT_EQ(out, f.expected) << t.name << (generic ? " (generic)" : "");
        }
    }
}

// Steps of 2000 (the largest standard DC size is 11 bits) carry the luma
// predictor past 32767: it wraps to -32768 and beyond, on both paths.
TEST(DecodeFrame, DcPredictorWrapsInSixteenBits) {
    // 64x32 gives 8 MCUs and 32 luma blocks in steps of 2000. Block 16 reaches 32000; block 17 (g
    // = 4, b = 1) would be 34000 and wraps to -31536. Chroma stays at 0.
    const dc_frame f = make_dc_frame({64, 32, true, 0, false, [](int g, int b) {
        return b < 4 ? 2000 * (4 * g + b) : 0;
    }});
    for (bool generic : {false, true}) {
        const auto out = decode_into_fresh(f.data, DEC_OK, f.expected.size(), generic);
        EXPECT_EQ(out, f.expected);
    }
}

// Both samplings must fill a * 3 / 2 bytes, so 4:2:2 chroma also comes out as two planes of a / 4
// each. As 100 and 50 are not multiples of 8, out[a - 1] is a padding pixel, which must be written
// too.
TEST(DecodeFrame, PlanesStartAtAAndFiveQuarterA) {
    for (bool is420 : {true, false}) {
        const dc_frame f = make_dc_frame({100, 50, is420, 0, false, [](int, int) { return 0; }});
        const size_t a = static_cast<size_t>(f.aligned_width) * f.aligned_height;
        EXPECT_EQ(f.expected.size(), a * 3 / 2);
        const auto out = decode_into_fresh(f.data, DEC_OK, f.expected.size());
        EXPECT_EQ(out[a - 1], 126);      // luma level 0
        EXPECT_EQ(out[a], 128);          // chroma level 0
        EXPECT_EQ(out[a * 5 / 4], 128);
    }
}

struct counting_allocator {
    // The default of -1 never matches, since the count starts at 0.
    int fail_at = -1;  // index of the allocation that fails
    int allocations = 0;
    int live = 0;
    static void* allocate(size_t size, void* context) {
        auto* self = static_cast<counting_allocator*>(context);
        // Failed requests are counted as well, but do not raise live.
        if (self->allocations++ == self->fail_at) return nullptr;
        ++self->live;
        return std::malloc(size);
    }
    static void release(void* block, void* context) {
        // Null is not exempt: releasing a block that was never obtained would drive live below
        // zero and fail the checks for 0.
        --static_cast<counting_allocator*>(context)->live;
        std::free(block);
    }
};

// The caller's buffer is passed on without refilling, so its earlier contents show whether
// anything was written.
int32_t decode_counting(const bytes& frame, counting_allocator& a, std::vector<uint8_t>& out) {
    mjframe::decode_options o{counting_allocator::allocate, counting_allocator::release, &a, false, false};
    const bytes exact(frame);
    return mjframe::decode_frame_with(static_cast<int32_t>(exact.size()), exact.data(), out.data(), o);
}

TEST(DecodeFrame, ExactlyTwoBuffersReleasedOnEveryPath) {
    const dc_frame f = make_dc_frame({40, 24, true, 2, false, varied});
    std::vector<uint8_t> out(f.expected.size(), 0x5A);
    // Has to run before the successful decode, which overwrites the shared buffer and its 0x5A
    // fill.
    for (int fail_at : {0, 1}) {
        counting_allocator a;
        a.fail_at = fail_at;
        EXPECT_EQ(decode_counting(f.data, a, out), DEC_ERR_MEMORY);
        EXPECT_EQ(a.live, 0);
        for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
    }
    counting_allocator ok;
    EXPECT_EQ(decode_counting(f.data, ok, out), DEC_OK);
    EXPECT_EQ(ok.allocations, 2);
    EXPECT_EQ(ok.live, 0);
    // An extraction failure releases both too.
    bytes no_eoi(f.data.begin(), f.data.end() - 2);
    counting_allocator failing;
    EXPECT_EQ(decode_counting(no_eoi, failing, out), DEC_ERR_STREAM);
    // Both buffers are already held when the missing EOI is noticed.
    EXPECT_EQ(failing.allocations, 2);
    EXPECT_EQ(failing.live, 0);
}

// Failures found before decoding starts leave the output untouched.
TEST(DecodeFrame, StreamErrorsBeforeDecodingLeaveOutputUntouched) {
    const dc_frame f = make_dc_frame({40, 24, true, 2, false, varied});
    // Ends before any scan; the last two cases build on it.
    const bytes header = marker(0xD8) + dqt_one(0, 8) + dqt_one(1, 8) + sof0_420(40, 24);
    bytes two_restarts_short = f.data;
    // Replace the first restart marker's code by stuffing: one segment too few.
    for (size_t i = header.size(); i + 1 < two_restarts_short.size(); ++i) {
        // Six MCUs at interval 2 make three segments. Erasing both marker bytes joins the first
        // two, leaving two.
        if (two_restarts_short[i] == 0xFF && two_restarts_short[i + 1] == 0xD0) {
            two_restarts_short.erase(two_restarts_short.begin() + static_cast<long>(i),
                                     two_restarts_short.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    const dc_frame more = make_dc_frame({40, 24, true, 1, false, varied});
    bytes surplus = more.data;  // six segments where DRI 2 expects three
    for (size_t i = 0; i + 1 < surplus.size(); ++i) {
        if (surplus[i] == 0xFF && surplus[i + 1] == 0xDD) {
            // Offset 5 from the DRI marker is the low byte of the interval, after two marker, two
            // length and one high byte.
            surplus[i + 5] = 2;
            break;
        }
    }
    struct c {
        const char* name;
        bytes frame;
    } cases[] = {
        {"missing EOI", bytes(f.data.begin(), f.data.end() - 2)},
        {"too few restart markers", two_restarts_short},
        {"too many restart markers", surplus},
        {"no scan", header + marker(0xD9)},
        {"scan header only", header + dri(2) + sos3()},
    };
    for (const auto& t : cases) {
        // One size serves all cases because each frame is 40x24 in 4:2:0.
        const auto out = decode_into_fresh(t.frame, DEC_ERR_STREAM, f.expected.size());
        for (uint8_t b : out) ASSERT_EQ(b, 0xA5) << t.name;
    }
}

}  // namespace
