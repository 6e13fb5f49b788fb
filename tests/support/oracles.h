// SPDX-License-Identifier: BSD-2-Clause
// The tests' oracles: what the library computes, written again the plain
// way, for clarity and not for speed, so that a test compares the library
// against an independent derivation.
#pragma once

#include <array>
#include <cstdint>

namespace testsupport {

// The marker search's contract byte by byte: 0 for fewer than two bytes, one
// past the first 0xFF among all but the last byte, else n - 1.
int32_t marker_search_reference(const uint8_t* p, int32_t n);

// EXTEND (T.81 Figure F.12): the signed value of a `size`-bit magnitude
// field v, 1 <= size <= 15.
int32_t extend_reference(uint32_t v, int32_t size);

// The 8x8 DCT pair of T.81 A.3.3 in double precision, row-major (index
// 8 * row + column), coefficients in natural order.
std::array<double, 64> forward_dct_reference(const std::array<double, 64>& pixels);
std::array<double, 64> inverse_dct_reference(const std::array<double, 64>& coefficients);

}  // namespace testsupport
