// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "mjframe.h"
#include "support/frame_builder.h"

using namespace testsupport;

namespace {

// Return code and outputs of one get_frame_properties call, the six values in the order of its
// parameters, so that a test can compare them with an expected array in one step.
struct properties {
    int32_t rc;
    std::array<int32_t, 6> out;  // size, height, width, reserved1, reserved2, mode
};

// Runs the geometry query on a copy of the frame that is just as long as the frame, so that a read
// past the end leaves the allocation and a memory checker can report it.
properties query(const bytes& frame) {
    properties p{};
    // No expected row holds -77, so an output that still has it was not written. The refusal test
    // relies on this value.
    p.out.fill(-77);
    std::vector<uint8_t> exact(frame);
    p.rc = get_frame_properties(static_cast<int32_t>(exact.size()), exact.data(), &p.out[0],
                                &p.out[1], &p.out[2], &p.out[3], &p.out[4], &p.out[5]);
    return p;
}

// With a scan of all the frame's components (byte 9 of SOF0 is Nf).
bytes headers(const bytes& sof) {
    // The size test comes first because sof[9] would be out of range for a shorter segment. No DHT
    // or EOI is added here: the geometry query accepts the frame without them.
    return marker(0xD8) + dqt_one(0, 8) + dqt_one(1, 8) + sof +
           (sof.size() > 9 && sof[9] == 1 ? sos({0x00}) : sos3());
}

// The expected size is aligned width x aligned height x 3 / 2, also for 4:4:4 and grey. Widths
// round up to 16, heights to 16 in mode 0 and to 8 in mode 1: 17 x 9 in mode 1 gives 32 x 16 x 3 /
// 2 = 768.
TEST(FrameProperties, GeometryOfSupportedFrames) {
    struct c {
        bytes sof;
        std::array<int32_t, 6> expected;
    } cases[] = {
        {sof0_420(100, 50), {10752, 50, 100, 1, 1, 0}},  // 112 x 64 x 3 / 2
        {sof0_422(100, 50), {9408, 50, 100, 1, 1, 1}},   // 112 x 56 x 3 / 2
        {sof0_420(640, 480), {460800, 480, 640, 1, 1, 0}},
        {sof0_422(640, 480), {460800, 480, 640, 1, 1, 1}},
        {sof0_420(1, 1), {384, 1, 1, 1, 1, 0}},
        {sof0_422(17, 9), {768, 9, 17, 1, 1, 1}},  // 32 x 16
        // FFmpeg's 4:2:2 (luma 2x2, chroma 1x2): MCUs of 16 x 16, so mode 0.
        {sof0(100, 50, {{{2, 2}, {1, 2}, {1, 2}}}), {10752, 50, 100, 1, 1, 0}},
        {sof0(17, 20, {{{2, 2}, {1, 2}, {1, 2}}}), {1536, 20, 17, 1, 1, 0}},  // 32 x 32, not 32 x 24
        // 4:4:4: rows to 16 for 16-row MCUs (1x2, mode 0), else to 8 (mode 1).
        {sof0(100, 50, {{{1, 1}, {1, 1}, {1, 1}}}), {9408, 50, 100, 1, 1, 1}},   // 112 x 56
        {sof0(100, 50, {{{2, 1}, {2, 1}, {2, 1}}}), {9408, 50, 100, 1, 1, 1}},
        {sof0(100, 50, {{{1, 2}, {1, 2}, {1, 2}}}), {10752, 50, 100, 1, 1, 0}},  // 112 x 64
        {sof0(1, 1, {{{1, 1}, {1, 1}, {1, 1}}}), {192, 1, 1, 1, 1, 1}},          // 16 x 8
        // Grey: an 8 x 8 MCU whatever the factors say.
        {sof0_components(100, 50, {0x11}), {9408, 50, 100, 1, 1, 1}},
        {sof0_components(17, 9, {0x22}), {768, 9, 17, 1, 1, 1}},  // 32 x 16
    };
    for (const auto& t : cases) {
        const properties p = query(headers(t.sof));
        EXPECT_EQ(p.rc, DEC_OK);
        EXPECT_EQ(p.out, t.expected);
    }
}

// Neither a scan nor a quantization table is needed for the geometry: SOI, SOF0 and EOI give the
// same 112 x 64 x 3 / 2 = 10752 bytes as the full headers.
TEST(FrameProperties, HeadersWithoutScanStillReportGeometry) {
    const properties p = query(marker(0xD8) + sof0_420(100, 50) + marker(0xD9));
    EXPECT_EQ(p.rc, DEC_OK);
    EXPECT_EQ(p.out[0], 10752);
}

// Refused frames leave every output as it was, and decode_frame refuses them
// with the same code without touching the output buffer.
TEST(FrameProperties, RefusalsLeaveOutputsUntouched) {
    // One expected code serves both entry points. The row with height 0 and 4:4:0 factors fixes
    // which check wins: the sampling is refused before the zero height, which alone would be
    // DEC_ERR_STREAM.
    struct c {
        const char* name;
        bytes frame;
        int32_t expected;
    } cases[] = {
        {"4:4:4 at 2x2", headers(sof0(64, 64, {{{2, 2}, {2, 2}, {2, 2}}})), DEC_ERR_SAMPLING},
        {"two components", headers(sof0_components(64, 64, {0x11, 0x11})), DEC_ERR_SAMPLING},
        {"grey with factor 0", headers(sof0_components(64, 64, {0x01})), DEC_ERR_SAMPLING},
        {"4:1:1", headers(sof0(64, 64, {{{4, 1}, {1, 1}, {1, 1}}})), DEC_ERR_SAMPLING},
        {"4:4:0", headers(sof0(64, 64, {{{1, 2}, {1, 1}, {1, 1}}})), DEC_ERR_SAMPLING},
        {"1x2, 1x1, 1x2", headers(sof0(64, 64, {{{1, 2}, {1, 1}, {1, 2}}})), DEC_ERR_SAMPLING},
        {"2x2, 1x2, 1x1", headers(sof0(64, 64, {{{2, 2}, {1, 2}, {1, 1}}})), DEC_ERR_SAMPLING},
        {"zero factors", headers(sof0(64, 64, {{{0, 0}, {0, 0}, {0, 0}}})), DEC_ERR_SAMPLING},
        {"no SOF0", marker(0xD8) + dqt_one(0, 8) + sos3(), DEC_ERR_STREAM},
        {"progressive", marker(0xD8) + segment(0xC2, bytes(15, 0x11)) + sos3(), DEC_ERR_STREAM},
        {"no SOI", sof0_420(64, 64) + sos3(), DEC_ERR_STREAM},
        {"width 0", headers(sof0_420(0, 64)), DEC_ERR_STREAM},
        {"height 0", headers(sof0_422(64, 0)), DEC_ERR_STREAM},
        {"height 0, unsupported", headers(sof0(64, 0, {{{1, 2}, {1, 1}, {1, 1}}})),
         DEC_ERR_SAMPLING},
        // 65536 x 65536 x 3 bytes would overflow the signed 32-bit sizes.
        {"too large", headers(sof0_420(65535, 65535)), DEC_ERR_STREAM},
        {"too large 4:2:2", headers(sof0_422(40000, 20000)), DEC_ERR_STREAM},
    };
    for (const auto& t : cases) {
        const properties p = query(t.frame);
        EXPECT_EQ(p.rc, t.expected) << t.name;
        for (int32_t v : p.out) EXPECT_EQ(v, -77) << t.name;
        // Far smaller than the planes of a 64 x 64 frame (6144 bytes), which is enough because a
        // refusal must come before the first write.
        std::vector<uint8_t> out(64, 0x5A);
        std::vector<uint8_t> exact(t.frame);
        EXPECT_EQ(decode_frame(static_cast<int32_t>(exact.size()), exact.data(), 0, out.data()),
                  t.expected)
            << t.name;
        // ASSERT ends the test at the first changed byte instead of reporting up to 64 of them.
        for (uint8_t b : out) ASSERT_EQ(b, 0x5A) << t.name;
    }
}

TEST(FrameProperties, LargestAcceptedFrame) {
    // 26752 x 26752 x 3 = 2146983936 <= 2^31 - 1; one more MCU row exceeds it.
    EXPECT_EQ(query(headers(sof0_420(26752, 26752))).rc, DEC_OK);
    // The height 26753 rounds up to 26768, and 26752 x 26768 x 3 = 2148292608 is above 2147483647.
    EXPECT_EQ(query(headers(sof0_420(26752, 26753))).rc, DEC_ERR_STREAM);
}

// The pointers are valid throughout, so the length alone causes the refusal. Negative lengths must
// be caught as well as 0, before a conversion to an unsigned type could turn them into huge sizes.
TEST(FrameProperties, EmptyInputIsAStreamError) {
    const uint8_t byte = 0xFF;
    int32_t v[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(get_frame_properties(0, &byte, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]),
              DEC_ERR_STREAM);
    EXPECT_EQ(get_frame_properties(-3, &byte, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]),
              DEC_ERR_STREAM);
    uint8_t out = 0x5A;
    EXPECT_EQ(decode_frame(0, &byte, 0, &out), DEC_ERR_STREAM);
    // The third argument differs from the call before to show that it has no say in the refusal.
    EXPECT_EQ(decode_frame(-1, &byte, 12345, &out), DEC_ERR_STREAM);
    EXPECT_EQ(out, 0x5A);
    for (int32_t x : v) EXPECT_EQ(x, -1);
}

}  // namespace
