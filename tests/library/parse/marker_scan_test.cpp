// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "parse/marker_scan.h"
#include "support/oracles.h"

using namespace mjframe;

namespace {

// Zeros with 0xFF at the given positions, which must be below size; their order is free.
std::vector<uint8_t> with_ff(size_t size, std::initializer_list<size_t> at) {
    std::vector<uint8_t> v(size, 0);
    for (size_t i : at) v[i] = 0xFF;
    return v;
}

// The expected result is the index after the first 0xFF, where a 0xFF in the last byte does not
// count. Without a hit it is size - 1, or 0 for an empty range, so {FF, 00} and {00, 00} both give
// 1.
TEST(MarkerScan, ContractExamples) {
    struct c {
        std::vector<uint8_t> bytes;
        int32_t expected;
    } cases[] = {
        {{}, 0},
        {{0xFF}, 0},
        {{0x00, 0xFF}, 1},
        {{0xFF, 0x00}, 1},
        {{0x00, 0x00}, 1},
        {{0x00, 0x00, 0xFF}, 2},
        {{0x00, 0x00, 0x00}, 2},
        {with_ff(64, {}), 63},
        {with_ff(64, {63}), 63},
        {with_ff(65, {63}), 64},
        {with_ff(65, {64}), 64},
        {with_ff(128, {100}), 101},
        {with_ff(200, {130, 20}), 21},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(find_marker(t.bytes.data(), static_cast<int32_t>(t.bytes.size())), t.expected)
            << "size " << t.bytes.size();
    }
    const uint8_t ff = 0xFF;
    // A negative length counts as empty, even though the byte behind the pointer is 0xFF.
    EXPECT_EQ(find_marker(&ff, -5), 0);
}

// Every length and every position of the first 0xFF, from exact-size heap
// buffers (an over-read trips ASan), against the byte-by-byte contract.
TEST(MarkerScan, MatchesContractAtEveryLengthAndPosition) {
    std::mt19937 rng(7);
    for (int32_t n = 0; n <= 200; ++n) {
        // hit = -1 stands for no match, and it is the only round that n = 0 gets.
        for (int32_t hit = -1; hit < n; ++hit) {
            std::vector<uint8_t> v(static_cast<size_t>(n));
            for (auto& b : v) b = static_cast<uint8_t>(rng() % 255);  // never 0xFF
            if (hit >= 0) v[hit] = 0xFF;
            if (n > 0 && rng() % 3 == 0) v[n - 1] = 0xFF;  // the last byte never counts
            const int32_t want = testsupport::marker_search_reference(v.data(), n);
            ASSERT_EQ(find_marker(v.data(), n), want) << n << " " << hit;
            // The scalar form is called by name as well, so it is checked whichever path
            // find_marker takes.
            ASSERT_EQ(find_marker_scalar(v.data(), n), want) << n << " " << hit;
        }
    }
}

}  // namespace
