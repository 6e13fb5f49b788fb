// SPDX-License-Identifier: BSD-2-Clause
#include "support/oracles.h"

#include <cmath>

namespace testsupport {

// Recomputes library results straight from their definitions: a linear scan for 0xFF, the sign
// extension of a magnitude field, and the 8x8 DCT pair as fourfold cosine sums. The two transforms
// share basis and scale, so each undoes the other up to rounding.
int32_t marker_search_reference(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    for (int32_t j = 0; j + 1 < n; ++j) {
        if (p[j] == 0xFF) return j + 1;
    }
    // The last byte is never compared, since a marker's FF needs a byte after it: for 12 34 FF the
    // result is 2.
    return n - 1;
}

int32_t extend_reference(uint32_t v, int32_t size) {
    const auto value = static_cast<int32_t>(v);
    // With size 3, v = 2 lies below 4 and gives 2 + 1 - 8 = -5, while v = 5 stays 5.
    return value < (1 << (size - 1)) ? value + 1 - (1 << size) : value;
}

namespace {

// cos((2x + 1) u pi / 16), the DCT basis.
double basis(int x, int u) { return std::cos((2 * x + 1) * u * std::acos(-1.0) / 16); }

double scale(int u) { return u == 0 ? std::sqrt(0.5) : 1.0; }

}  // namespace

std::array<double, 64> forward_dct_reference(const std::array<double, 64>& pixels) {
    std::array<double, 64> out{};
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    sum += pixels[static_cast<size_t>(8 * y + x)] * basis(x, u) * basis(y, v);
                }
            }
            out[static_cast<size_t>(8 * v + u)] = 0.25 * scale(u) * scale(v) * sum;
        }
    }
    return out;
}

std::array<double, 64> inverse_dct_reference(const std::array<double, 64>& coefficients) {
    std::array<double, 64> out{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    sum += scale(u) * scale(v) * coefficients[static_cast<size_t>(8 * v + u)] *
                           basis(x, u) * basis(y, v);
                }
            }
            out[static_cast<size_t>(8 * y + x)] = 0.25 * sum;
        }
    }
    return out;
}

}  // namespace testsupport
