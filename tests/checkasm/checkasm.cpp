// SPDX-License-Identifier: BSD-2-Clause
// The checker's driver: runs the families, prints one line per variant and
// a summary. Usage: checkasm [--bench] [--runs N] [--family NAME] [--seed N]
// [--without ISA] (--without runs as on a machine without that instruction
// set: its variants are reported as skipped).
// Exit status 1 when a variant differs from its scalar twin.
#include "checkasm/checkasm.h"

#include "base/processor_features.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace checkasm {

namespace {

// The preprocessor test keeps the x86-only feature query out of builds for other processors, where
// the answer is simply false.
bool x86_sse2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

bool always() { return true; }

}  // namespace

const std::vector<isa>& isa_table() {
    // Built on the first call and never changed afterwards, so the references that isa_named
    // returns into it stay valid for the rest of the run.
    static const std::vector<isa> table{
        {"scalar", true, always},
        {"sse2", MJFRAME_USE_SSE2 != 0, x86_sse2},
        // The library's own run-time test, so that the checker runs the AVX2
        // variants exactly where the decoders take them.
        {"avx2", MJFRAME_USE_AVX2 != 0, mjframe::processor_has_avx2},
        // Every ARMv8-A core has NEON.
        {"neon", MJFRAME_USE_NEON != 0, always},
    };
    return table;
}

// Looks the name up by exact text. An unknown name aborts the run, so a misspelt entry in a
// variant table cannot pass for a skipped one.
const isa& isa_named(const char* name) {
    for (const isa& i : isa_table()) {
        if (std::strcmp(i.name, name) == 0) return i;
    }
    std::fprintf(stderr, "checkasm: no instruction set %s in isa_table\n", name);
    std::abort();
}

bool checker::should_check(const char* family, const char* variant, const char* isa_name) {
    const isa& i = isa_named(isa_name);
    // Compares text, not pointers, since opts.without holds std::string. A set named there is
    // refused even where the machine has it, and `built` plays no part in the decision.
    const bool refused =
        std::find(opts.without.begin(), opts.without.end(), i.name) != opts.without.end();
    if (i.runs_here() && !refused) return true;
    // Kept as family/variant for the list that ends the summary line.
    skipped.push_back(std::string(family) + "/" + variant);
    std::printf("  %-12s %-16s SKIPPED (%s %s)\n", family, variant, i.name,
                refused ? "left out by --without" : "not on this machine");
    return false;
}

void checker::report(const char* family, const char* variant, bool ok, const std::string& detail) {
    if (ok) {
        ++passed;
        if (!opts.bench) std::printf("  %-12s %-16s ok\n", family, variant);
    } else {
        ++failed;
        std::printf("  %-12s %-16s FAILED: %s\n", family, variant, detail.c_str());
    }
}

void checker::print_bench(const char* family, const char* variant, double ns) {
    ++timed;
    std::printf("  %-12s %-16s %9.2f ns/call (median of %d runs)\n", family, variant, ns,
                opts.bench_runs);
}

// The pattern holds both guards, 2 * 64 = 128 random bytes. With size 100 the buffer has 228
// bytes: guard at 0..63, zeroed data at 64..163, guard at 164..227. Each construction draws 128
// values from rng and so shifts every later random input.
guarded::guarded(size_t size, std::mt19937& rng)
    : size_(size), bytes_(size + 2 * GUARD), pattern_(2 * GUARD) {
    for (auto& b : pattern_) b = static_cast<uint8_t>(rng());
    std::copy(pattern_.begin(), pattern_.begin() + GUARD, bytes_.begin());
    std::copy(pattern_.begin() + GUARD, pattern_.end(), bytes_.begin() + GUARD + size);
}

bool guarded::guards_intact() const {
    return std::equal(pattern_.begin(), pattern_.begin() + GUARD, bytes_.begin()) &&
           std::equal(pattern_.begin() + GUARD, pattern_.end(), bytes_.begin() + GUARD + size_);
}

uint64_t now_ns() {
    // A steady clock never runs backwards, so the unsigned difference taken in checker::bench
    // cannot wrap.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace checkasm

int main(int argc, char** argv) {
    checkasm::options opts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bench") == 0) {
            opts.bench = true;
        } else if (std::strcmp(argv[i], "--family") == 0 && i + 1 < argc) {
            opts.only_family = argv[++i];
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            // Base 0 accepts decimal and 0x-prefixed hex, so the seed printed in the heading can
            // be passed back as it stands.
            opts.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (std::strcmp(argv[i], "--without") == 0 && i + 1 < argc) {
            // May be given several times; the names add up.
            opts.without.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is no number. The floor of 1 matters because
            // checker::bench takes the middle element of its timings, which needs at least one
            // run.
            opts.bench_runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--bench] [--runs N] [--family idct|marker_scan|lane_match|rgb_row] "
                         "[--seed N] [--without ISA]\n",
                         argv[0]);
            return 2;
        }
    }
    struct family {
        const char* name;
        void (*run)(checkasm::checker&, std::mt19937&);
    };
    const family families[] = {
        {"idct", checkasm::check_idct},
        {"marker_scan", checkasm::check_marker_scan},
        {"lane_match", checkasm::check_lane_match},
        {"rgb_row", checkasm::check_rgb_row},
    };
    // The checker keeps a reference to opts, not a copy, so opts must outlive it.
    checkasm::checker c(opts);
    std::printf("checkasm, seed 0x%x%s\n", opts.seed, opts.bench ? ", timing" : "");
    for (const checkasm::isa& i : checkasm::isa_table()) {
        if (!i.built) std::printf("  %s variants not built (vector kernels off)\n", i.name);
    }
    bool any = false;
    for (const family& f : families) {
        if (!opts.only_family.empty() && opts.only_family != f.name) continue;
        any = true;
        // Each family starts from a fresh generator with the same seed, so running one alone with
        // --family repeats the inputs it gets in a full run.
        std::mt19937 rng(opts.seed);
        f.run(c, rng);
    }
    // Status 2, as for bad usage, keeps a mistyped family apart from a failed check and from an
    // empty success.
    if (!any) {
        std::fprintf(stderr, "checkasm: no family %s\n", opts.only_family.c_str());
        return 2;
    }
    if (opts.bench) {
        std::printf("%d timed, %zu skipped", c.timed, c.skipped.size());
    } else {
        std::printf("%d checked, %d failed, %zu skipped", c.passed + c.failed, c.failed,
                    c.skipped.size());
    }
    for (const std::string& s : c.skipped) std::printf(" %s", s.c_str());
    std::printf("\n");
    // Skipped variants leave the status at 0; only failures change it.
    return c.failed == 0 ? 0 : 1;
}
