// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "mjframe.h"
#include "parse/entropy_segments.h"

using namespace mjframe;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t SCRATCH_GUARD = 0xA5;
constexpr uint32_t OFFSET_GUARD = 0xDEADBEEF;
constexpr size_t GUARD_ENTRIES = 4;

struct extraction {
    int32_t result;
    std::vector<uint32_t> offsets;  // segment_count + 1 entries plus guards
    bytes scratch;                  // max(len, 0) bytes plus guards
};

// Runs the extraction from an exact-size copy of the input (ASan catches an
// over-read) into guard-filled buffers one scratch byte per input byte large,
// as the driver sizes them, plus a guard tail.
extraction run(const bytes& input, int32_t segment_count, size_t scratch_guard = 16) {
    const auto len = static_cast<int32_t>(input.size());
    const auto src = std::make_unique<uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), src.get());
    extraction e;
    e.scratch.assign(input.size() + scratch_guard, SCRATCH_GUARD);
    e.offsets.assign(static_cast<size_t>(segment_count) + 1 + GUARD_ENTRIES, OFFSET_GUARD);
    e.result = extract_entropy_segments(src.get(), len, segment_count, e.scratch.data(),
                                        e.offsets.data());
    return e;
}

// Nothing past what the call reports as written is touched; on failure
// nothing past the buffers' nominal sizes is.
void expect_guards_intact(const extraction& e, size_t input_size, int32_t segment_count) {
    const size_t entries = static_cast<size_t>(segment_count) + 1;
    for (size_t i = entries; i < e.offsets.size(); ++i) {
        EXPECT_EQ(e.offsets[i], OFFSET_GUARD) << "offset entry " << i;
    }
    const size_t first_free_byte = e.result == DEC_OK ? e.offsets[entries - 1] : input_size;
    for (size_t i = first_free_byte; i < e.scratch.size(); ++i) {
        EXPECT_EQ(e.scratch[i], SCRATCH_GUARD) << "scratch byte " << i;
    }
}

TEST(EntropySegments, Examples) {
    struct c {
        const char* what;
        bytes input;
        int32_t segment_count;
        int32_t result;
        std::vector<uint32_t> offsets;  // checked on DEC_OK
        bytes data;
    } cases[] = {
        {"plain, EOI's 0xFF kept", {0x11, 0x22, 0x33, 0xFF, 0xD9}, 1, DEC_OK, {0, 4},
         {0x11, 0x22, 0x33, 0xFF}},
        {"stuffed FF 00", {0x11, 0xFF, 0x00, 0x22, 0xFF, 0xD9}, 1, DEC_OK, {0, 4},
         {0x11, 0xFF, 0x22, 0xFF}},
        {"one restart", {0x11, 0x22, 0xFF, 0xD0, 0x33, 0x44, 0xFF, 0xD9}, 2, DEC_OK, {0, 2, 5},
         {0x11, 0x22, 0x33, 0x44, 0xFF}},
        {"too few restarts", {0x11, 0x22, 0xFF, 0xD0, 0x33, 0x44, 0xFF, 0xD9}, 3,
         DEC_ERR_STREAM, {}, {}},
        {"too many restarts", {0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD1, 0x33, 0xFF, 0xD9}, 2,
         DEC_ERR_STREAM, {}, {}},
        {"restart numbers unchecked", {0x11, 0xFF, 0xD7, 0x22, 0xFF, 0xD3, 0x33, 0xFF, 0xD9}, 3,
         DEC_OK, {0, 1, 2, 4}, {0x11, 0x22, 0x33, 0xFF}},
        {"bytes after EOI are not data", {0x11, 0x22, 0xFF, 0xD9, 0x00, 0x00}, 1, DEC_OK, {0, 3},
         {0x11, 0x22, 0xFF}},
        {"the first EOI ends the data", {0x11, 0xFF, 0xD9, 0x22, 0xFF, 0xD0, 0x33, 0xFF, 0xD9}, 1,
         DEC_OK, {0, 2}, {0x11, 0xFF}},
        {"restart marker right before EOI", {0x11, 0x22, 0xFF, 0xD0, 0xFF, 0xD9}, 1, DEC_OK,
         {0, 3}, {0x11, 0x22, 0xFF}},
        {"restart marker, fill bytes, EOI", {0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD1, 0xFF, 0xFF, 0xD9},
         2, DEC_OK, {0, 1, 3}, {0x11, 0x22, 0xFF}},
        {"restart marker, data, EOI", {0x11, 0x22, 0xFF, 0xD0, 0x33, 0xFF, 0xD9}, 1,
         DEC_ERR_STREAM, {}, {}},
        {"restart marker, another restart marker", {0x11, 0xFF, 0xD0, 0xFF, 0xD1, 0xFF, 0xD9}, 1,
         DEC_ERR_STREAM, {}, {}},
        {"no EOI", {0x11, 0x22, 0x33, 0x44}, 1, DEC_ERR_STREAM, {}, {}},
        {"last byte D9 without 0xFF", {0x11, 0x22, 0x33, 0xD9}, 1, DEC_OK, {0, 3},
         {0x11, 0x22, 0x33}},
        {"fill bytes", {0x11, 0xFF, 0xFF, 0xD9}, 1, DEC_OK, {0, 3}, {0x11, 0xFF, 0xFF}},
        {"foreign marker is data", {0x11, 0xFF, 0xE1, 0x22, 0xFF, 0xD9}, 1, DEC_OK, {0, 5},
         {0x11, 0xFF, 0xE1, 0x22, 0xFF}},
        {"segment of only the EOI's 0xFF", {0x11, 0xFF, 0xD0, 0xFF, 0xD9}, 2, DEC_OK,
         {0, 1, 2}, {0x11, 0xFF}},
        {"lone trailing 0xFF", {0x11, 0x22, 0xFF}, 1, DEC_ERR_STREAM, {}, {}},
        {"empty range", {}, 1, DEC_OK, {0, 0}, {}},
        {"EOI alone", {0xFF, 0xD9}, 1, DEC_OK, {0, 1}, {0xFF}},
        // Decisions for the corners the format leaves open.
        {"empty range, several segments", {}, 3, DEC_ERR_STREAM, {}, {}},
        {"no segments, nothing copied", {0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD9}, 0, DEC_OK, {0},
         {}},
        {"no segments, empty range", {}, 0, DEC_OK, {0}, {}},
        // A restart code in the last byte (reported with or without a 0xFF
        // before it) leaves no room for the EOI.
        {"restart code as last byte", {0x11, 0xFF, 0x00, 0xD0}, 2, DEC_ERR_STREAM, {}, {}},
        {"restart marker at the end", {0x11, 0x22, 0xFF, 0xD0}, 2, DEC_ERR_STREAM, {}, {}},
        {"stuffing at the end", {0x11, 0x22, 0xFF, 0x00}, 1, DEC_ERR_STREAM, {}, {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        const extraction e = run(t.input, t.segment_count);
        ASSERT_EQ(e.result, t.result);
        if (t.result == DEC_OK) {
            const std::vector<uint32_t> offsets(e.offsets.begin(),
                                                e.offsets.begin() + t.segment_count + 1);
            EXPECT_EQ(offsets, t.offsets);
            const bytes data(e.scratch.begin(), e.scratch.begin() + offsets.back());
            EXPECT_EQ(data, t.data);
        }
        expect_guards_intact(e, t.input.size(), t.segment_count);
    }
}

// Whole restart intervals of random data, dense in 0xFF and long enough for
// the scanner's 64-byte blocks, are stuffed, joined with RSTn markers and
// closed with EOI; extraction gives the original segments back, the last one
// followed by the EOI's 0xFF. The scratch buffer has no slack at all.
TEST(EntropySegments, StuffedSegmentsRoundTrip) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t segment_count = 1 + static_cast<int32_t>(rng() % 12);
        bytes stream;
        bytes expected;
        std::vector<uint32_t> expected_offsets{0};
        for (int32_t s = 0; s < segment_count; ++s) {
            const size_t length = rng() % (trial % 3 == 0 ? 8 : 400);
            const uint32_t ff_per_256 = rng() % 256;
            for (size_t i = 0; i < length; ++i) {
                const uint8_t b = (rng() % 256) < ff_per_256 ? 0xFF : static_cast<uint8_t>(rng());
                expected.push_back(b);
                stream.push_back(b);
                if (b == 0xFF) stream.push_back(0x00);
            }
            if (s + 1 < segment_count) {
                expected_offsets.push_back(static_cast<uint32_t>(expected.size()));
                stream.push_back(0xFF);
                stream.push_back(static_cast<uint8_t>(0xD0 + s % 8));
            }
        }
        expected.push_back(0xFF);
        expected_offsets.push_back(static_cast<uint32_t>(expected.size()));
        stream.push_back(0xFF);
        stream.push_back(0xD9);

        SCOPED_TRACE(trial);
        const extraction e = run(stream, segment_count, 0);
        ASSERT_EQ(e.result, DEC_OK);
        EXPECT_EQ(std::vector<uint32_t>(e.offsets.begin(), e.offsets.begin() + segment_count + 1),
                  expected_offsets);
        EXPECT_EQ(bytes(e.scratch.begin(), e.scratch.begin() + expected.size()), expected);
        expect_guards_intact(e, stream.size(), segment_count);

        // One restart marker fewer or more than the interval count is refused,
        // but for a surplus one right before the EOI (an empty last segment),
        // which ends the data as the EOI does.
        EXPECT_EQ(run(stream, segment_count + 1, 0).result, DEC_ERR_STREAM);
        if (segment_count > 1) {
            const bool last_empty = expected_offsets[static_cast<size_t>(segment_count)] - 1 ==
                                    expected_offsets[static_cast<size_t>(segment_count) - 1];
            EXPECT_EQ(run(stream, segment_count - 1, 0).result,
                      last_empty ? DEC_OK : DEC_ERR_STREAM);
        }
    }
}

}  // namespace
