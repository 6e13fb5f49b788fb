// SPDX-License-Identifier: BSD-2-Clause
// The RGB row kernels (media/convert/rgb_row.h): every width 1..200 (all the
// tails of 16- and 32-pixel steps) and a few picture widths, on random,
// saturating and alternating samples. Each input row is its own exact-size
// heap block, so an over-read trips ASan; the output and the scratch sit
// between guard bytes; inputs must come back unchanged. Every variant is
// checked against the scalar kernel, and the converter's own pick through
// convert_rgb_rows on whole pictures.
#include <cstring>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
#include "convert/rgb.h"
#include "convert/rgb_row.h"

namespace checkasm {

using namespace mjmedia;

namespace {

struct rgb_variant {
    const char* name;
    const char* isa;
    rgb_row_fn* row;
};

const std::vector<rgb_variant> VARIANTS = {
#if MJFRAME_USE_SSE2
    {"sse2", "sse2", rgb_row_sse2},
#endif
#if MJFRAME_USE_AVX2
    {"avx2", "avx2", rgb_row_avx2},
#endif
#if MJFRAME_USE_NEON
    {"neon", "neon", rgb_row_neon},
#endif
};

enum class content { random, extremes, alternating, flat_extreme };
const char* const CONTENT_NAMES[] = {"random", "extremes", "alternating", "flat extreme"};

uint8_t sample(content c, std::mt19937& rng, size_t i) {
    switch (c) {
        case content::random: return static_cast<uint8_t>(rng());
        case content::extremes: {
            static constexpr uint8_t values[] = {0, 255, 16, 235, 240, 1, 254, 128};
            return values[rng() % 8];
        }
        case content::alternating: return i % 2 ? 255 : 0;
        case content::flat_extreme: break;
    }
    return 0;
}

// The five rows of one output row, each an exact-size heap block.
struct row_inputs {
    std::vector<uint8_t> y, un, uf, vn, vf;
    row_inputs(int32_t width, content c, std::mt19937& rng)
        : y(static_cast<size_t>(width)),
          un(static_cast<size_t>(width + 1) / 2),
          uf(un.size()),
          vn(un.size()),
          vf(un.size()) {
        // flat_extreme: one corner of the cube of codes per row, the
        // largest overshoots of every channel.
        const uint8_t fy = rng() % 2 ? 255 : 0, fu = rng() % 2 ? 255 : 0, fv = rng() % 2 ? 255 : 0;
        const bool flat = c == content::flat_extreme;
        for (size_t i = 0; i < y.size(); ++i) y[i] = flat ? fy : sample(c, rng, i);
        for (auto* plane : {&un, &uf}) {
            for (size_t i = 0; i < plane->size(); ++i) (*plane)[i] = flat ? fu : sample(c, rng, i);
        }
        for (auto* plane : {&vn, &vf}) {
            for (size_t i = 0; i < plane->size(); ++i) (*plane)[i] = flat ? fv : sample(c, rng, i + 1);
        }
    }
    rgb_row_source source(int32_t width) const {
        return {y.data(), un.data(), uf.data(), vn.data(), vf.data(), width};
    }
};

// Runs `row` into a guarded output and scratch; "" when both stayed in
// bounds and the inputs are unchanged.
std::string run(rgb_row_fn* row, const row_inputs& in, int32_t width, guarded& out,
                std::mt19937& rng) {
    const row_inputs before = in;
    guarded scratch(rgb_columns_count(width) * sizeof(int16_t), rng);
    row(in.source(width), reinterpret_cast<int16_t*>(scratch.data()), out.data());
    if (!out.guards_intact()) return "wrote outside its row";
    if (!scratch.guards_intact()) return "wrote outside its scratch";
    if (in.y != before.y || in.un != before.un || in.uf != before.uf || in.vn != before.vn ||
        in.vf != before.vf) {
        return "changed its input";
    }
    return {};
}

std::string compare(rgb_row_fn* row, int32_t width, content c, std::mt19937& rng) {
    const row_inputs in(width, c, rng);
    const size_t bytes = 3 * static_cast<size_t>(width);
    guarded want(bytes, rng), got(bytes, rng);
    const std::string where = std::string(CONTENT_NAMES[static_cast<int>(c)]) + ", width " +
                              std::to_string(width);
    std::string fault = run(rgb_row_scalar, in, width, want, rng);
    if (!fault.empty()) return "scalar " + fault + " (" + where + ")";
    fault = run(row, in, width, got, rng);
    if (!fault.empty()) return fault + " (" + where + ")";
    for (size_t k = 0; k < bytes; ++k) {
        if (want.data()[k] != got.data()[k]) {
            return where + ": pixel " + std::to_string(k / 3) + " channel " + std::to_string(k % 3) +
                   " is " + std::to_string(got.data()[k]) + ", scalar gives " +
                   std::to_string(want.data()[k]);
        }
    }
    return {};
}

std::string check_widths(rgb_row_fn* row, std::mt19937& rng) {
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 200; ++w) widths.push_back(w);
    for (int32_t w : {639, 640, 1279, 1280, 1919, 1920, 3840}) widths.push_back(w);
    for (int32_t w : widths) {
        for (content c : {content::random, content::extremes, content::alternating,
                          content::flat_extreme}) {
            const int tries = c == content::random || c == content::flat_extreme ? 4 : 1;
            for (int t = 0; t < tries; ++t) {
                std::string fault = compare(row, w, c, rng);
                if (!fault.empty()) return fault;
            }
        }
    }
    return {};
}

// Whole pictures through convert_rgb_rows (the kernel it picks, the rows it
// pairs, strides wider than the rows) against the scalar kernel row by row
// on the same pairs of chroma rows.
std::string check_pictures(std::mt19937& rng) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{17, 9}, std::pair{33, 2}, std::pair{100, 67},
                               std::pair{1920, 3}}) {
        const size_t stride = static_cast<size_t>(w) + 16, cstride = stride / 2 + 3;
        const size_t ch = static_cast<size_t>(h + 1) / 2;
        std::vector<uint8_t> y(stride * static_cast<size_t>(h)), u(cstride * ch), v(cstride * ch);
        for (auto* plane : {&y, &u, &v}) {
            for (auto& b : *plane) b = static_cast<uint8_t>(rng());
        }
        const i420_planes p{y.data(), u.data(), v.data(), stride, cstride, w, h};
        const size_t row_bytes = 3 * static_cast<size_t>(w), out_stride = row_bytes + 5;
        std::vector<uint8_t> got(out_stride * static_cast<size_t>(h)), want(row_bytes);
        std::vector<int16_t> scratch(rgb_scratch_count(w));
        convert_rgb_rows(p, 0, h, scratch.data(), got.data(), out_stride);
        for (int32_t r = 0; r < h; ++r) {
            const size_t near = static_cast<size_t>(r / 2);
            const size_t far = r % 2 ? std::min(near + 1, ch - 1) : (near > 0 ? near - 1 : 0);
            const rgb_row_source s{y.data() + static_cast<size_t>(r) * stride, u.data() + near * cstride,
                                   u.data() + far * cstride, v.data() + near * cstride,
                                   v.data() + far * cstride, w};
            rgb_row_scalar(s, scratch.data(), want.data());
            if (std::memcmp(want.data(), got.data() + static_cast<size_t>(r) * out_stride, row_bytes) != 0) {
                return std::to_string(w) + "x" + std::to_string(h) + ": row " + std::to_string(r) +
                       " differs from the scalar kernel's";
            }
        }
    }
    return {};
}

void bench(checker& c, const char* name, rgb_row_fn* row, std::mt19937& rng) {
    const int32_t width = 1920;
    const row_inputs in(width, content::random, rng);
    std::vector<uint8_t> out(3 * static_cast<size_t>(width));
    std::vector<int16_t> scratch(rgb_columns_count(width));
    const std::string label = std::string(name) + " 1920";
    c.bench("rgb_row", label.c_str(), 2000, [&](int calls) {
        for (int i = 0; i < calls; ++i) row(in.source(width), scratch.data(), out.data());
    });
}

}  // namespace

void check_rgb_row(checker& c, std::mt19937& rng) {
    if (c.opts.bench) {
        bench(c, "scalar", rgb_row_scalar, rng);
        for (const rgb_variant& v : VARIANTS) {
            if (c.should_check("rgb_row", v.name, v.isa)) bench(c, v.name, v.row, rng);
        }
        return;
    }
    for (const rgb_variant& v : VARIANTS) {
        if (c.should_check("rgb_row", v.name, v.isa)) {
            const std::string fault = check_widths(v.row, rng);
            c.report("rgb_row", v.name, fault.empty(), fault);
        }
    }
    const std::string fault = check_pictures(rng);
    c.report("rgb_row", "picked", fault.empty(), fault);
}

}  // namespace checkasm
