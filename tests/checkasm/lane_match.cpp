// SPDX-License-Identifier: BSD-2-Clause
// The lane matcher (src/huffman/lane_match.h) on every 16-bit prefix (the
// low bits of the window never take part) and on tables of every shape:
// standard, random valid ones, refused ones over an earlier build, and lanes
// left over from a longer table. Each table sits between guard bytes and
// must come out unchanged.
#include <cstring>
#include <string>

#include "checkasm/checkasm.h"
#include "huffman/standard_tables.h"
#include "huffman/decode_table.h"
#include "huffman/lane_match.h"
#include "support/frame_builder.h"

namespace checkasm {

using namespace mjframe;

namespace {

struct lane_variant {
    const char* name;
    const char* isa;
    lane_match_fn* match;
};

// Every variant but the scalar reference; "picked" is the one the generic
// loop calls.
const lane_variant VARIANTS[] = {
    {"picked", "scalar", decode_huff_symbol},
#if MJFRAME_USE_SSE2
    {"sse2", "sse2", decode_huff_symbol_sse2},
#endif
#if MJFRAME_USE_NEON
    {"neon", "neon", decode_huff_symbol_neon},
#endif
};

std::vector<huff_table_set> table_sets(std::mt19937& rng) {
    std::vector<huff_table_set> sets;
    huff_table_set standard;
    std::memset(&standard, 0, sizeof standard);
    build_standard_tables(standard);
    sets.push_back(standard);
    for (int trial = 0; trial < 24; ++trial) {
        huff_table_set s;
        prepare_huff_table_set(s);
        for (int slot = 0; slot < 4; ++slot) {
            for (int build = 0; build < 1 + trial % 3; ++build) {
                // Random counts within the code space, shortest lengths first.
                std::array<uint8_t, 16> bits{};
                uint32_t room = 2;
                int total = 0;
                for (int len = 1; len <= 16 && total < 256; ++len) {
                    const uint32_t take =
                        std::min<uint32_t>(room, rng() % 6 == 0 ? 0 : rng() % (room + 1));
                    bits[len - 1] = static_cast<uint8_t>(std::min<uint32_t>(take, 256u - total));
                    total += bits[len - 1];
                    room = (room - bits[len - 1]) * 2;
                }
                std::vector<uint8_t> vals(static_cast<size_t>(total));
                for (auto& v : vals) v = static_cast<uint8_t>(rng());
                build_huff_table(s.slots[slot], testsupport::bits_vals_from(bits, vals));
            }
        }
        sets.push_back(s);
    }
    return sets;
}

// A copy of `table` between guard bytes, 16-byte aligned as the matchers need.
struct guarded_table {
    guarded bytes;
    guarded_table(const huff_table& table, std::mt19937& rng) : bytes(sizeof table, rng) {
        std::memcpy(bytes.data(), &table, sizeof table);
    }
    const huff_table& get() const { return *reinterpret_cast<const huff_table*>(bytes.data()); }
};

void check(checker& c, const lane_variant& v, const std::vector<huff_table_set>& sets,
           std::mt19937& rng) {
    for (size_t si = 0; si < sets.size(); ++si) {
        for (size_t slot = 0; slot < 4; ++slot) {
            const huff_table& original = sets[si].slots[slot];
            const guarded_table table(original, rng);
            for (uint32_t top = 0; top < 65536; ++top) {
                const uint32_t window = (top << 16) | (rng() & 0xFFFF);
                const int32_t want = decode_huff_symbol_scalar(table.get(), window);
                const int32_t got = v.match(table.get(), window);
                if (got != want) {
                    char detail[160];
                    std::snprintf(detail, sizeof detail,
                                  "table set %zu slot %zu, window %08x: entry %d where scalar "
                                  "gives %d",
                                  si, slot, window, got, want);
                    return c.report("lane_match", v.name, false, detail);
                }
            }
            if (std::memcmp(&table.get(), &original, sizeof original) != 0 ||
                !table.bytes.guards_intact()) {
                return c.report("lane_match", v.name, false, "changed its table or its guards");
            }
        }
    }
    c.report("lane_match", v.name, true);
}

// Windows of a random stream under the standard AC luma table.
void bench(checker& c, const char* name, lane_match_fn* match, std::mt19937& rng) {
    huff_table_set set;
    std::memset(&set, 0, sizeof set);
    build_standard_tables(set);
    const huff_table& table = set.slots[SLOT_AC0];
    std::vector<uint32_t> windows(4096);
    for (auto& w : windows) w = static_cast<uint32_t>(rng());
    volatile int32_t sink = 0;
    c.bench("lane_match", name, 200000, [&](int calls) {
        int32_t sum = 0;
        for (int i = 0; i < calls; ++i) sum += match(table, windows[static_cast<size_t>(i) & 4095]);
        sink = sum;
    });
}

}  // namespace

void check_lane_match(checker& c, std::mt19937& rng) {
    if (c.opts.bench) {
        bench(c, "scalar", decode_huff_symbol_scalar, rng);
        for (const lane_variant& v : VARIANTS) {
            if (c.should_check("lane_match", v.name, v.isa)) bench(c, v.name, v.match, rng);
        }
        return;
    }
    const std::vector<huff_table_set> sets = table_sets(rng);
    for (const lane_variant& v : VARIANTS) {
        if (c.should_check("lane_match", v.name, v.isa)) check(c, v, sets, rng);
    }
}

}  // namespace checkasm
