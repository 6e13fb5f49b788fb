// SPDX-License-Identifier: BSD-2-Clause
// The marker search (src/parse/marker_scan.h): every length 0..300 at all
// 64 alignment phases, random and extreme contents, the range ending exactly
// at the end of its heap block (an over-read trips ASan) and 0xFF bytes just
// before its start (a read there changes the answer); then the extractor's
// walk over long data. The scalar variant is checked against the contract
// byte by byte, every other one against the scalar variant.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "checkasm/checkasm.h"
#include "parse/marker_scan.h"

namespace checkasm {

using namespace mjframe;

namespace {

struct marker_variant {
    const char* name;
    const char* isa;
    find_marker_fn* find;
};

// Every variant but the scalar reference; "picked" is the one the parser calls.
const marker_variant VARIANTS[] = {
    {"picked", "scalar", find_marker},
#if MJFRAME_USE_SSE2
    {"sse2", "sse2", find_marker_sse2},
#endif
#if MJFRAME_USE_NEON
    {"neon", "neon", find_marker_neon},
#endif
};

// The contract of find_marker, byte by byte.
int32_t contract(const uint8_t* p, int32_t n) {
    if (n < 2) return 0;
    for (int32_t j = 0; j + 1 < n; ++j) {
        if (p[j] == 0xFF) return j + 1;
    }
    return n - 1;
}

// phase + n bytes from a 64-byte aligned heap block, the range at offset
// phase, so it starts at every phase of a 64-byte line and ends at the
// block's end; the bytes before it are 0xFF.
struct phased_range {
    struct release {
        void operator()(uint8_t* b) const { ::operator delete[](b, std::align_val_t{64}); }
    };
    std::unique_ptr<uint8_t[], release> block;
    uint8_t* p;
    int32_t n;

    phased_range(int32_t phase, int32_t size)
        : block(static_cast<uint8_t*>(::operator new[](static_cast<size_t>(phase + size),
                                                       std::align_val_t{64}))),
          p(block.get() + phase),
          n(size) {
        std::memset(block.get(), 0xFF, static_cast<size_t>(phase));
    }
};

// "" when `find` gives `twin`'s answer on the range and leaves it unchanged.
std::string agree(find_marker_fn* find, find_marker_fn* twin, const phased_range& r,
                  int32_t phase, const char* what) {
    const std::string before(reinterpret_cast<const char*>(r.p), static_cast<size_t>(r.n));
    const int32_t want = twin(r.p, r.n);
    const int32_t got = find(r.p, r.n);
    if (std::memcmp(before.data(), r.p, before.size()) != 0) return "changed its input";
    if (got == want) return {};
    return std::string(what) + ", n " + std::to_string(r.n) + ", phase " + std::to_string(phase) +
           ": " + std::to_string(got) + " where the reference gives " + std::to_string(want);
}

std::string every_length_phase_and_content(find_marker_fn* find, find_marker_fn* twin,
                                           std::mt19937& rng) {
    std::string fault;
    for (int32_t n = 0; n <= 300; ++n) {
        for (int32_t phase = 0; phase < 64; ++phase) {
            phased_range r(phase, n);
            uint8_t* p = r.p;
            auto ok = [&](const char* what) {
                fault = agree(find, twin, r, phase, what);
                return fault.empty();
            };
            std::memset(p, 0x00, static_cast<size_t>(n));
            if (!ok("all zero")) return fault;
            std::memset(p, 0xFF, static_cast<size_t>(n));
            if (!ok("all 0xFF")) return fault;
            // 0xFE and 0x7F differ from 0xFF in one bit: a compare that looks
            // at fewer bits, or signed, shows.
            for (int32_t i = 0; i < n; ++i) p[i] = i % 2 ? 0xFE : 0x7F;
            if (!ok("near misses")) return fault;
            // A lone 0xFF at every position, the last one included, over
            // bytes that are never 0xFF; a second, later 0xFF never wins.
            for (int32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng() % 255);
            if (!ok("no 0xFF")) return fault;
            for (int32_t j = 0; j < n; ++j) {
                const uint8_t keep = p[j];
                p[j] = 0xFF;
                if (!ok("single 0xFF")) return fault;
                if (j + 1 < n) {
                    const int32_t later = j + 1 + static_cast<int32_t>(rng() % (n - j - 1));
                    const uint8_t keep_later = p[later];
                    p[later] = 0xFF;
                    if (!ok("two 0xFF")) return fault;
                    p[later] = keep_later;
                }
                p[j] = keep;
            }
            // Entropy-coded data at several 0xFF densities.
            for (uint32_t one_in : {2u, 16u, 256u}) {
                for (int32_t i = 0; i < n; ++i) {
                    p[i] = rng() % one_in == 0 ? 0xFF : static_cast<uint8_t>(rng());
                }
                if (!ok("random")) return fault;
            }
        }
    }
    return {};
}

// Each search starts at the code byte the previous one reported, over a
// long range, so every block boundary meets a 0xFF sometime.
std::string marker_walk(find_marker_fn* find, find_marker_fn* twin, std::mt19937& rng) {
    for (uint32_t one_in : {3u, 64u, 300u}) {
        for (int32_t phase : {0, 1, 15, 33, 63}) {
            phased_range r(phase, 100003);
            for (int32_t i = 0; i < r.n; ++i) {
                r.p[i] = rng() % one_in == 0 ? 0xFF : static_cast<uint8_t>(rng() % 255);
            }
            int32_t pos = 0, steps = 0;
            for (;;) {
                const int32_t want = twin(r.p + pos, r.n - pos);
                if (find(r.p + pos, r.n - pos) != want) {
                    return "walk, one 0xFF in " + std::to_string(one_in) + ", differs at " +
                           std::to_string(pos);
                }
                if (want == 0 || pos + want == r.n - 1) break;
                pos += want;
                ++steps;
            }
            if (steps <= r.n / static_cast<int32_t>(one_in) / 2) return "walk stopped early";
        }
    }
    return {};
}

void check(checker& c, const char* name, find_marker_fn* find, find_marker_fn* twin,
           std::mt19937& rng) {
    std::string fault = every_length_phase_and_content(find, twin, rng);
    if (fault.empty()) fault = marker_walk(find, twin, rng);
    c.report("marker_scan", name, fault.empty(), fault);
}

// Entropy-coded data with a 0xFF in 300 bytes, as the extractor meets it.
void bench(checker& c, const char* name, find_marker_fn* find, std::mt19937& rng) {
    std::vector<uint8_t> data(1 << 16);
    for (auto& b : data) b = rng() % 300 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 255);
    const auto n = static_cast<int32_t>(data.size());
    c.bench("marker_scan", name, 20000, [&](int calls) {
        int32_t pos = 0;
        for (int i = 0; i < calls; ++i) {
            const int32_t r = find(data.data() + pos, n - pos);
            pos = pos + r + 1 >= n - 1 ? 0 : pos + r;
        }
    });
}

}  // namespace

void check_marker_scan(checker& c, std::mt19937& rng) {
    if (c.opts.bench) {
        bench(c, "scalar", find_marker_scalar, rng);
        for (const marker_variant& v : VARIANTS) {
            if (c.should_check("marker_scan", v.name, v.isa)) bench(c, v.name, v.find, rng);
        }
        return;
    }
    check(c, "scalar", find_marker_scalar, contract, rng);
    for (const marker_variant& v : VARIANTS) {
        if (c.should_check("marker_scan", v.name, v.isa)) {
            check(c, v.name, v.find, find_marker_scalar, rng);
        }
    }
}

}  // namespace checkasm
