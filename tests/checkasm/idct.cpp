// SPDX-License-Identifier: BSD-2-Clause
// The inverse DCT kernels (src/idct/aan16.h). Inputs: picture-like blocks
// through the exact forward DCT, extremes that wrap every intermediate, and
// sparse blocks of the shapes pictures give; each kernel writes into a
// plane at a random offset and stride over random background bytes. The
// pair kernels (two blocks a call) are checked against their scalar twins,
// the single scalar kernel on each block, in the same way.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
#include "idct/aan16.h"
#include "idct/coefficient_order.h"

namespace checkasm {

using namespace mjframe;

namespace {

struct idct_variant {
    const char* name;
    const char* isa;
    idct_luma_fn* luma;
    idct_chroma_fn* chroma;
    idct_chroma_quarter_fn* quarter;
};

// Every variant but the scalar reference; "picked" is the one the decoders call.
const idct_variant VARIANTS[] = {
    {"picked", "scalar", idct_put_luma, idct_put_chroma, idct_put_chroma_quarter},
#if MJFRAME_USE_SSE2
    {"sse2", "sse2", idct_put_luma_sse2, idct_put_chroma_sse2, idct_put_chroma_quarter_sse2},
#endif
#if MJFRAME_USE_NEON
    {"neon", "neon", idct_put_luma_neon, idct_put_chroma_neon, idct_put_chroma_quarter_neon},
#endif
};

struct idct_pair_variant {
    const char* name;
    const char* isa;
    idct_luma_pair_fn* luma;
    idct_chroma_pair_fn* chroma;
    idct_chroma_quarter_pair_fn* quarter;
};

// A vector: a build without AVX2 has no pair variant at all.
const std::vector<idct_pair_variant> PAIR_VARIANTS = {
#if MJFRAME_USE_AVX2
    {"avx2", "avx2", idct_put_luma_pair_avx2, idct_put_chroma_pair_avx2,
     idct_put_chroma_quarter_pair_avx2},
#endif
};

struct kernel_input {
    scaled_quant_table quant;
    coef_block coefs;
};

int16_t pick(std::mt19937& rng, std::initializer_list<int16_t> values) {
    return values.begin()[rng() % values.size()];
}

int16_t any16(std::mt19937& rng) { return static_cast<int16_t>(rng()); }

// Values 1..255, or 1..24 as in high-quality tables.
quant_table random_8bit_table(std::mt19937& rng) {
    quant_table q{};
    const uint32_t q_max = rng() % 2 ? 255 : 24;
    for (auto& v : q.values) v = static_cast<uint16_t>(1 + rng() % q_max);
    return q;
}

// A picture-like block (gradient plus noise), transformed by the exact DCT
// of T.81 A.3.3 and quantised with a random 8-bit table: what a decoder sees.
kernel_input realistic(std::mt19937& rng) {
    const double pi = std::acos(-1.0);
    std::uniform_real_distribution<double> unit(-1, 1);
    const double base = 128 * unit(rng), gx = 20 * unit(rng), gy = 20 * unit(rng);
    const double noise = 40 * std::abs(unit(rng));
    std::array<double, 64> pixels;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            pixels[static_cast<size_t>(8 * y + x)] = base + gx * x + gy * y + noise * unit(rng);
        }
    }
    const quant_table q = random_8bit_table(rng);
    kernel_input in{prepare_multipliers(q), {}};
    for (size_t k = 0; k < 64; ++k) {
        const auto n = static_cast<size_t>(zigzag_to_natural[k]);
        const int u = static_cast<int>(n % 8), v = static_cast<int>(n / 8);
        double sum = 0;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                sum += pixels[static_cast<size_t>(8 * y + x)] *
                       std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
            }
        }
        const double f = 0.25 * (u == 0 ? std::sqrt(0.5) : 1) * (v == 0 ? std::sqrt(0.5) : 1) * sum;
        in.coefs.c[n] = static_cast<int16_t>(std::lround(f / q.values[k]));
    }
    return in;
}

// Inputs that push every intermediate to wrap: full-range values, the
// 16-bit extremes, all-zero AC with any DC, the largest legal multiplier,
// and coefficients of baseline size anywhere in the block under a real
// 8-bit table.
kernel_input extreme(std::mt19937& rng) {
    kernel_input in{};
    const uint32_t kind = rng() % 6;
    switch (kind) {
        case 0:  // anything at all
            for (auto& m : in.quant.m) m = any16(rng);
            for (auto& c : in.coefs.c) c = any16(rng);
            break;
        case 1:  // extremes and their neighbours, densely
            for (auto& m : in.quant.m) m = pick(rng, {-32768, 32767, -1, 1, 1962, any16(rng)});
            for (auto& c : in.coefs.c) c = pick(rng, {-32768, 32767, -32767, 0, 1, -1});
            break;
        case 2:  // DC only, any DC and multiplier
            for (auto& m : in.quant.m) m = any16(rng);
            in.coefs.c[0] =
                pick(rng, {-32768, 32767, any16(rng), static_cast<int16_t>(rng() % 4096 - 2048)});
            break;
        case 3:  // coefficients of baseline size under the largest 8-bit multiplier
        case 4:  // or under a real 8-bit table, not shaped by a picture
            if (kind == 3) {
                in.quant.m.fill(1962);
            } else {
                in.quant = prepare_multipliers(random_8bit_table(rng));
            }
            for (auto& c : in.coefs.c) {
                c = rng() % 3 ? 0 : static_cast<int16_t>(static_cast<int32_t>(rng() % 4095) - 2047);
            }
            break;
        default:  // sparse large coefficients under legal multipliers
            for (auto& m : in.quant.m) m = static_cast<int16_t>(rng() % 1963);
            for (int n = 0; n < 4; ++n) in.coefs.c[rng() % 64] = any16(rng);
            break;
    }
    return in;
}

// Sparse blocks of the shapes natural pictures give (only row 0, only
// column 0, the top-left 4x4 corner, the top four rows, anywhere), with
// values and multipliers that wrap every intermediate: the 16-bit extremes,
// multipliers up to 32767, and products that wrap to exactly 0 (256 * 256,
// -32768 * 2), which leave a nonzero coefficient where the dequantised
// block is zero.
kernel_input sparse(std::mt19937& rng) {
    kernel_input in{};
    // Rows and columns that may hold nonzero coefficients.
    static constexpr size_t shapes[][2] = {{1, 8}, {8, 1}, {4, 4}, {4, 8}, {8, 8}};
    const auto& [rows, columns] = shapes[rng() % 5];
    // One coefficient in `density` set; one in 16 leaves a handful anywhere.
    static constexpr uint32_t densities[] = {1, 2, 3, 4, 16};
    const uint32_t density = densities[rng() % 5];
    for (auto& m : in.quant.m) {
        m = pick(rng, {32767, -32768, 1962, 256, 2, 1, 0, -1, any16(rng),
                       static_cast<int16_t>(rng() % 1963)});
    }
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            if (rng() % density != 0) continue;
            in.coefs.c[8 * r + c] = pick(rng, {32767, -32768, -32767, 256, -2048, 2047, 1, -1,
                                               any16(rng), static_cast<int16_t>(rng() % 64 - 32)});
        }
    }
    return in;
}

// chroma_stacked: a pair only, both blocks halved into one plane, B 4 rows
// below A (the two chroma blocks of one component in 4:2:2 with luma 2x2).
// chroma_quarter: 4 x 4 samples (4:4:4 chroma); as a pair into two planes,
// and the _beside and _below pairs into one plane, B 4 columns right of A
// or 4 rows below it (two blocks of one component, 2x1 and 1x2).
enum class kernel {
    luma,
    chroma,
    chroma_halved,
    chroma_stacked,
    chroma_quarter,
    chroma_quarter_beside,
    chroma_quarter_below
};
const char* const KERNEL_NAMES[] = {"luma",           "chroma",
                                    "chroma halved",  "chroma stacked",
                                    "chroma quarter", "chroma quarter beside",
                                    "chroma quarter below"};

// Copies of one input and one plane, each between guard bytes.
struct call_buffers {
    guarded quant, coefs, plane;
    call_buffers(const kernel_input& in, const std::vector<uint8_t>& background, std::mt19937& rng)
        : quant(sizeof(scaled_quant_table), rng),
          coefs(sizeof(coef_block), rng),
          plane(background.size(), rng) {
        std::memcpy(quant.data(), &in.quant, sizeof in.quant);
        std::memcpy(coefs.data(), &in.coefs, sizeof in.coefs);
        std::memcpy(plane.data(), background.data(), background.size());
    }
};

// Runs one kernel; returns what went wrong around the call, or "".
std::string run(idct_luma_fn* luma, idct_chroma_fn* chroma, idct_chroma_quarter_fn* quarter,
                kernel k, const kernel_input& in, call_buffers& b, int32_t offset, int32_t stride) {
    const auto& quant = *reinterpret_cast<const scaled_quant_table*>(b.quant.data());
    const auto& coefs = *reinterpret_cast<const coef_block*>(b.coefs.data());
    if (k == kernel::luma) {
        luma(quant, coefs, b.plane.data(), offset, stride);
    } else if (k == kernel::chroma_quarter) {
        quarter(quant, coefs, b.plane.data(), offset, stride);
    } else {
        const int32_t all = k == kernel::chroma ? 1 + offset % 5 : 0;  // any nonzero value
        chroma(quant, coefs, b.plane.data(), offset, stride, all);
    }
    if (std::memcmp(&quant, &in.quant, sizeof quant) != 0) return "changed its multipliers";
    if (std::memcmp(&coefs, &in.coefs, sizeof coefs) != 0) return "changed its coefficients";
    if (!b.quant.guards_intact() || !b.coefs.guards_intact()) return "wrote past an input";
    if (!b.plane.guards_intact()) return "wrote past the plane";
    return {};
}

void check(checker& c, const idct_variant& v, std::mt19937& rng) {
    constexpr int32_t MARGIN = 24;
    for (int trial = 0; trial < 45000; ++trial) {
        const kernel_input in =
            trial % 3 == 0 ? realistic(rng) : trial % 3 == 1 ? extreme(rng) : sparse(rng);
        const int32_t stride = 8 + static_cast<int32_t>(rng() % 57);
        const int32_t offset = MARGIN + static_cast<int32_t>(rng() % 16);
        std::vector<uint8_t> background(static_cast<size_t>(offset + 7 * stride + 8 + MARGIN));
        for (auto& b : background) b = static_cast<uint8_t>(rng());
        for (kernel k : {kernel::luma, kernel::chroma, kernel::chroma_halved, kernel::chroma_quarter}) {
            const std::string where = "trial " + std::to_string(trial) + ", " +
                                      KERNEL_NAMES[static_cast<int>(k)] + " kernel, stride " +
                                      std::to_string(stride);
            call_buffers ref(in, background, rng), got(in, background, rng);
            std::string fault = run(idct_put_luma_scalar, idct_put_chroma_scalar,
                                    idct_put_chroma_quarter_scalar, k, in, ref, offset, stride);
            if (!fault.empty()) return c.report("idct", "scalar", false, where + ": " + fault);
            fault = run(v.luma, v.chroma, v.quarter, k, in, got, offset, stride);
            if (!fault.empty()) return c.report("idct", v.name, false, where + ": " + fault);
            // The reference writes only its block.
            const int32_t rows = k == kernel::chroma_halved || k == kernel::chroma_quarter ? 4 : 8;
            const int32_t columns = k == kernel::chroma_quarter ? 4 : 8;
            for (int32_t i = 0; i < static_cast<int32_t>(background.size()); ++i) {
                const int32_t r = (i - offset) / stride, col = (i - offset) % stride;
                if (i >= offset && r < rows && col < columns) continue;
                if (ref.plane.data()[i] != background[static_cast<size_t>(i)]) {
                    return c.report("idct", "scalar", false,
                                    where + ": wrote outside its block at byte " + std::to_string(i));
                }
            }
            if (std::memcmp(ref.plane.data(), got.plane.data(), background.size()) != 0) {
                return c.report("idct", v.name, false, where + ": output differs from scalar");
            }
        }
    }
    c.report("idct", v.name, true);
}

void bench(checker& c, const char* name, idct_luma_fn* luma, idct_chroma_fn* chroma,
           idct_chroma_quarter_fn* quarter, std::mt19937& rng) {
    std::vector<kernel_input> inputs;
    for (int i = 0; i < 256; ++i) inputs.push_back(realistic(rng));
    std::vector<uint8_t> plane(64 * 8);
    const std::string luma_name = std::string(name) + " luma";
    const std::string chroma_name = std::string(name) + " chroma";
    c.bench("idct", luma_name.c_str(), 100000, [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            const kernel_input& in = inputs[static_cast<size_t>(i) & 255];
            luma(in.quant, in.coefs, plane.data(), (i & 7) * 8, 64);
        }
    });
    c.bench("idct", chroma_name.c_str(), 100000, [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            const kernel_input& in = inputs[static_cast<size_t>(i) & 255];
            chroma(in.quant, in.coefs, plane.data(), (i & 7) * 8, 64, 1);
        }
    });
    const std::string quarter_name = std::string(name) + " chroma quarter";
    c.bench("idct", quarter_name.c_str(), 100000, [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            const kernel_input& in = inputs[static_cast<size_t>(i) & 255];
            quarter(in.quant, in.coefs, plane.data(), (i & 7) * 8, 64);
        }
    });
}

// A paired multiplier table between guard bytes; the kernels' aligned loads
// need its 32-byte alignment, which the guarded buffers do not give.
struct guarded_pair_table {
    alignas(32) std::array<uint8_t, 32> before;
    paired_quant_table table;
    std::array<uint8_t, 32> after;
    explicit guarded_pair_table(const paired_quant_table& t) : table(t) {
        before.fill(0xC3);
        after.fill(0x3C);
    }
    bool intact(const paired_quant_table& t) const {
        return std::memcmp(&table, &t, sizeof t) == 0 &&
               std::all_of(before.begin(), before.end(), [](uint8_t x) { return x == 0xC3; }) &&
               std::all_of(after.begin(), after.end(), [](uint8_t x) { return x == 0x3C; });
    }
};

// One pair kernel on two inputs; for luma both blocks take A's
// multipliers, for chroma each its own through the paired table. Returns
// what went wrong around the call, or "".
std::string run_pair(idct_luma_pair_fn* luma, idct_chroma_pair_fn* chroma,
                     idct_chroma_quarter_pair_fn* quarter, kernel k, const kernel_input& a,
                     const kernel_input& b, call_buffers& ba, call_buffers& bb, int32_t offset,
                     int32_t stride) {
    const auto& quant_a = *reinterpret_cast<const scaled_quant_table*>(ba.quant.data());
    const paired_quant_table paired = pair_tables(a.quant, b.quant);
    const guarded_pair_table quant(paired);
    const auto& coefs_a = *reinterpret_cast<const coef_block*>(ba.coefs.data());
    const auto& coefs_b = *reinterpret_cast<const coef_block*>(bb.coefs.data());
    if (k == kernel::luma) {
        luma(quant_a, coefs_a, coefs_b, ba.plane.data(), offset, stride);
    } else if (k == kernel::chroma_stacked) {
        chroma(quant.table, coefs_a, coefs_b, ba.plane.data(), ba.plane.data() + 4 * stride,
               offset, stride, 0);
    } else if (k == kernel::chroma_quarter) {
        quarter(quant.table, coefs_a, coefs_b, ba.plane.data(), bb.plane.data(), offset, stride);
    } else if (k == kernel::chroma_quarter_beside || k == kernel::chroma_quarter_below) {
        const int32_t second = k == kernel::chroma_quarter_beside ? 4 : 4 * stride;
        quarter(quant.table, coefs_a, coefs_b, ba.plane.data(), ba.plane.data() + second, offset,
                stride);
    } else {
        const int32_t all = k == kernel::chroma ? 1 + offset % 5 : 0;
        chroma(quant.table, coefs_a, coefs_b, ba.plane.data(), bb.plane.data(), offset, stride,
               all);
    }
    if (!quant.intact(paired) || std::memcmp(&quant_a, &a.quant, sizeof quant_a) != 0) {
        return "changed or wrote past its multipliers";
    }
    if (std::memcmp(&coefs_a, &a.coefs, sizeof coefs_a) != 0 ||
        std::memcmp(&coefs_b, &b.coefs, sizeof coefs_b) != 0) {
        return "changed its coefficients";
    }
    for (const call_buffers* c : {&ba, &bb}) {
        if (!c->quant.guards_intact() || !c->coefs.guards_intact()) return "wrote past an input";
        if (!c->plane.guards_intact()) return "wrote past the plane";
    }
    return {};
}

kernel_input any_input(int32_t trial, std::mt19937& rng) {
    return trial % 3 == 0 ? realistic(rng) : trial % 3 == 1 ? extreme(rng) : sparse(rng);
}

void check_pair(checker& c, const idct_pair_variant& v, std::mt19937& rng) {
    constexpr int32_t MARGIN = 24;
    for (int trial = 0; trial < 30000; ++trial) {
        const kernel_input a = any_input(trial, rng);
        const kernel_input b = any_input(trial + static_cast<int32_t>(rng() % 3), rng);
        const int32_t stride = 16 + static_cast<int32_t>(rng() % 49);
        const int32_t offset = MARGIN + static_cast<int32_t>(rng() % 16);
        std::vector<uint8_t> background(static_cast<size_t>(offset + 7 * stride + 16 + MARGIN));
        for (auto& x : background) x = static_cast<uint8_t>(rng());
        for (kernel k : {kernel::luma, kernel::chroma, kernel::chroma_halved, kernel::chroma_stacked,
                         kernel::chroma_quarter, kernel::chroma_quarter_beside,
                         kernel::chroma_quarter_below}) {
            const std::string where = "trial " + std::to_string(trial) + ", " +
                                      KERNEL_NAMES[static_cast<int>(k)] + " pair, stride " +
                                      std::to_string(stride);
            call_buffers ref_a(a, background, rng), ref_b(b, background, rng);
            call_buffers got_a(a, background, rng), got_b(b, background, rng);
            std::string fault =
                run_pair(idct_put_luma_pair_scalar, idct_put_chroma_pair_scalar,
                         idct_put_chroma_quarter_pair_scalar, k, a, b, ref_a, ref_b, offset, stride);
            if (!fault.empty()) return c.report("idct pair", "scalar", false, where + ": " + fault);
            fault = run_pair(v.luma, v.chroma, v.quarter, k, a, b, got_a, got_b, offset, stride);
            if (!fault.empty()) return c.report("idct pair", v.name, false, where + ": " + fault);
            if (std::memcmp(ref_a.plane.data(), got_a.plane.data(), background.size()) != 0 ||
                std::memcmp(ref_b.plane.data(), got_b.plane.data(), background.size()) != 0) {
                return c.report("idct pair", v.name, false, where + ": output differs from scalar");
            }
        }
    }
    c.report("idct pair", v.name, true);
}

// Time per call: two blocks.
void bench_pair(checker& c, const char* name, idct_luma_pair_fn* luma, idct_chroma_pair_fn* chroma,
                idct_chroma_quarter_pair_fn* quarter, std::mt19937& rng) {
    std::vector<kernel_input> inputs;
    for (int i = 0; i < 256; ++i) inputs.push_back(realistic(rng));
    std::vector<uint8_t> plane_a(64 * 8), plane_b(64 * 8);
    // One table for the whole run, as for a frame.
    const scaled_quant_table& luma_quant = inputs[0].quant;
    const paired_quant_table quant = pair_tables(inputs[0].quant, inputs[1].quant);
    const std::string luma_name = std::string(name) + " luma";
    const std::string chroma_name = std::string(name) + " chroma";
    c.bench("idct pair", luma_name.c_str(), 50000, [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            const kernel_input& a = inputs[static_cast<size_t>(2 * i) & 255];
            const kernel_input& b = inputs[static_cast<size_t>(2 * i + 1) & 255];
            luma(luma_quant, a.coefs, b.coefs, plane_a.data(), (i & 3) * 16, 64);
        }
    });
    c.bench("idct pair", chroma_name.c_str(), 50000, [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            const kernel_input& a = inputs[static_cast<size_t>(2 * i) & 255];
            const kernel_input& b = inputs[static_cast<size_t>(2 * i + 1) & 255];
            chroma(quant, a.coefs, b.coefs, plane_a.data(), plane_b.data(), (i & 7) * 8, 64, 0);
        }
    });
    const std::string quarter_name = std::string(name) + " chroma quarter";
    c.bench("idct pair", quarter_name.c_str(), 50000, [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            const kernel_input& a = inputs[static_cast<size_t>(2 * i) & 255];
            const kernel_input& b = inputs[static_cast<size_t>(2 * i + 1) & 255];
            quarter(quant, a.coefs, b.coefs, plane_a.data(), plane_b.data(), (i & 7) * 8, 64);
        }
    });
}

}  // namespace

void check_idct(checker& c, std::mt19937& rng) {
    if (c.opts.bench) {
        bench(c, "scalar", idct_put_luma_scalar, idct_put_chroma_scalar,
              idct_put_chroma_quarter_scalar, rng);
        for (const idct_variant& v : VARIANTS) {
            if (c.should_check("idct", v.name, v.isa)) {
                bench(c, v.name, v.luma, v.chroma, v.quarter, rng);
            }
        }
        bench_pair(c, "scalar", idct_put_luma_pair_scalar, idct_put_chroma_pair_scalar,
                   idct_put_chroma_quarter_pair_scalar, rng);
        for (const idct_pair_variant& v : PAIR_VARIANTS) {
            if (c.should_check("idct pair", v.name, v.isa)) {
                bench_pair(c, v.name, v.luma, v.chroma, v.quarter, rng);
            }
        }
        return;
    }
    for (const idct_variant& v : VARIANTS) {
        if (c.should_check("idct", v.name, v.isa)) check(c, v, rng);
    }
    for (const idct_pair_variant& v : PAIR_VARIANTS) {
        if (c.should_check("idct pair", v.name, v.isa)) check_pair(c, v, rng);
    }
}

}  // namespace checkasm
