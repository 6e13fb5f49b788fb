// SPDX-License-Identifier: BSD-2-Clause
// The kernel checker: every variant of every kernel family against its
// scalar twin (the reference) on the same copied inputs, with guard bytes
// around each buffer and the inputs checked unchanged afterwards; with
// --bench, the time per call of each variant. One executable, one CTest
// test (checkasm), in the manner of dav1d's tests/checkasm.
//
// Adding a variant to a family is one line in that family's variant table
// (idct.cpp, marker_scan.cpp, lane_match.cpp, rgb_row.cpp); adding an instruction set is
// one line in isa_table below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace checkasm {

// An instruction set a variant needs: whether this build compiled its
// variants and whether this machine can run them.
struct isa {
    const char* name;
    bool built;
    bool (*runs_here)();
};
const isa& isa_named(const char* name);
const std::vector<isa>& isa_table();

struct options {
    bool bench = false;
    std::string only_family;  // empty: every family
    uint32_t seed = 0x5EED;
    int bench_runs = 15;
    std::vector<std::string> without;  // instruction sets treated as absent (--without)
};

class checker {
public:
    explicit checker(const options& o) : opts(o) {}

    const options& opts;

    // Whether the variant of `isa_name` is to be checked; reports it as
    // skipped by name when this machine cannot run it.
    bool should_check(const char* family, const char* variant, const char* isa_name);
    // One variant's outcome; `detail` says where it first differed.
    void report(const char* family, const char* variant, bool ok, const std::string& detail = {});
    // Median ns per call over opts.bench_runs runs of `calls` calls each.
    template <typename F>
    void bench(const char* family, const char* variant, int calls, F&& run_calls);

    int failed = 0;
    int passed = 0;
    int timed = 0;
    std::vector<std::string> skipped;

private:
    void print_bench(const char* family, const char* variant, double ns);
};

// A byte buffer between guard bytes of a fixed random pattern, checked
// after each call.
class guarded {
public:
    guarded(size_t size, std::mt19937& rng);
    uint8_t* data() { return bytes_.data() + GUARD; }
    const uint8_t* data() const { return bytes_.data() + GUARD; }
    size_t size() const { return size_; }
    bool guards_intact() const;

private:
    static constexpr size_t GUARD = 64;
    size_t size_;
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> pattern_;
};

// Monotonic nanoseconds.
uint64_t now_ns();

template <typename F>
void checker::bench(const char* family, const char* variant, int calls, F&& run_calls) {
    std::vector<double> per_call;
    run_calls(calls);  // warm-up
    for (int r = 0; r < opts.bench_runs; ++r) {
        const uint64_t t0 = now_ns();
        run_calls(calls);
        per_call.push_back(static_cast<double>(now_ns() - t0) / calls);
    }
    std::sort(per_call.begin(), per_call.end());
    print_bench(family, variant, per_call[per_call.size() / 2]);
}

// The families, one file each.
void check_idct(checker& c, std::mt19937& rng);
void check_marker_scan(checker& c, std::mt19937& rng);
void check_lane_match(checker& c, std::mt19937& rng);
void check_rgb_row(checker& c, std::mt19937& rng);

}  // namespace checkasm
