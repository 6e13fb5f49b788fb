// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/checked_memory.h"

using namespace mjframe;

namespace {

// Pins down what memcpy_s and memset_s return and which bytes they leave behind. Buffers start
// with known non-zero patterns, so cleared, copied and untouched bytes can be told apart. A table
// drives the copy's length and null checks; separate tests take overlap, the size limit and the
// fill value.
struct copy_case {
    const char* name;
    uint32_t dmax;
    bool null_src;
    uint32_t smax;
    int32_t expected;
    int cleared;  // bytes of dest set to 0, -1 if none
    int copied;   // bytes copied from src
};

TEST(CheckedMemory, CopyChecksInOrder) {
    const copy_case cases[] = {
        {"both zero", 0, false, 0, MEM_ERR_ZERO, -1, 0},
        {"partial copy", 10, false, 4, MEM_OK, -1, 4},
        {"source longer", 4, false, 10, MEM_ERR_TOO_BIG, 4, 0},
        {"null source", 10, true, 4, MEM_ERR_NULL, 10, 0},
        {"zero source length", 10, false, 0, MEM_ERR_ZERO, 10, 0},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 16> dest;
        dest.fill(0xAA);
        std::array<uint8_t, 16> src;
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
        const int32_t rc = memcpy_s(dest.data(), c.dmax, c.null_src ? nullptr : src.data(), c.smax);
        EXPECT_EQ(rc, c.expected) << c.name;
        for (int i = 0; i < 16; ++i) {
            // Bytes beyond both counts must keep 0xAA. For "source longer", bytes 0 to 3 become 0
            // and 4 to 15 stay, so a refused copy clears dmax bytes, not smax.
            uint8_t want = 0xAA;
            if (i < c.copied) want = src[i];
            else if (i < c.cleared) want = 0;
            EXPECT_EQ(dest[i], want) << c.name << " byte " << i;
        }
    }
}

TEST(CheckedMemory, CopyRefusesOverlapButNotSamePointer) {
    std::array<uint8_t, 32> buf;
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i + 1);
    // dest inside [src, src + smax)
    EXPECT_EQ(memcpy_s(buf.data() + 4, 8, buf.data(), 8), MEM_ERR_OVERLAP);
    for (int i = 4; i < 12; ++i) EXPECT_EQ(buf[i], 0);
    // src inside [dest, dest + dmax)
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i + 1);
    // The four bytes would land in 0 to 3, clear of the source in 4 to 7. The refusal shows that
    // the whole dmax range counts, not just the bytes copied.
    EXPECT_EQ(memcpy_s(buf.data(), 8, buf.data() + 4, 4), MEM_ERR_OVERLAP);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0);
    // The refused copy zeroed the first eight bytes, so the pattern is restored for the check of
    // buf[7].
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(memcpy_s(buf.data(), 8, buf.data(), 8), MEM_OK);
    EXPECT_EQ(buf[7], 8);
}

TEST(CheckedMemory, NullDestinationAndSizeLimit) {
    std::array<uint8_t, 4> src{1, 2, 3, 4};
    EXPECT_EQ(memcpy_s(nullptr, 4, src.data(), 4), MEM_ERR_NULL);
    EXPECT_EQ(memset_s(nullptr, 4, 0), MEM_ERR_NULL);
    // The size test comes before any access, so a tiny buffer is safe here.
    std::array<uint8_t, 4> dest{9, 9, 9, 9};
    EXPECT_EQ(memcpy_s(dest.data(), MEM_CHECK_MAX + 1, src.data(), 4), MEM_ERR_TOO_BIG);
    EXPECT_EQ(memset_s(dest.data(), MEM_CHECK_MAX + 1, 0), MEM_ERR_TOO_BIG);
    // Unlike a source that is too long, which gives the same code, an excessive dmax must not
    // trigger clearing: that would run past these four bytes.
    EXPECT_EQ(dest[0], 9);
}

TEST(CheckedMemory, FillUsesLowByteAndZeroLengthDoesNothing) {
    std::array<uint8_t, 8> dest;
    dest.fill(0x11);
    EXPECT_EQ(memset_s(dest.data(), 0, 7), MEM_ERR_ZERO);
    EXPECT_EQ(dest[0], 0x11);
    // 0x1FF is cut to 0xFF. Starting at offset 1 leaves bytes 0 and 6 as sentinels on both sides.
    EXPECT_EQ(memset_s(dest.data() + 1, 5, 0x1FF), MEM_OK);
    EXPECT_EQ(dest[0], 0x11);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(dest[i], 0xFF);
    EXPECT_EQ(dest[6], 0x11);
}

}  // namespace
