// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "huffman/standard_lookup.h"
#include "huffman/standard_tables.h"
#include "huffman/decode_table.h"
#include "support/oracles.h"

using namespace mjframe;

namespace {

struct code_word {
    uint32_t code;  // right-aligned
    int length;
    int symbol;
};

// Codes of a standard table through the library's generic code generator, so
// that the tables are checked against a second derivation of T.81 Annex C.
template <size_t N>
std::vector<code_word> codes_of(const standard_huffman<N>& table) {
    std::vector<uint8_t> lengths;
    for (int length = 1; length <= 16; ++length) {
        for (int j = 0; j < table.bits[length - 1]; ++j) lengths.push_back(static_cast<uint8_t>(length));
    }
    std::vector<uint16_t> codes(lengths.size());
    generate_huff_codes(static_cast<int32_t>(lengths.size()), lengths.data(), codes.data());
    std::vector<code_word> out;
    for (size_t i = 0; i < lengths.size(); ++i) out.push_back({codes[i], lengths[i], table.vals[i]});
    return out;
}

struct decoded {
    bool via_escape;
    int consumed;
    int run;
    int value;
};

// One AC symbol at the top of w, as the fast decoder resolves it.
decoded decode_one(const std::array<ac_direct_entry, 1024>& direct,
                   const std::array<ac_escape_entry, 256>& escape, uint32_t w) {
    const ac_direct_entry d = direct[w >> 22];
    if (d.total_bits != 0) return {false, d.total_bits, d.run, d.value};
    const ac_escape_entry e = escape[escape_index(w)];
    int value = 0;
    if (e.size > 0) value = testsupport::extend_reference((w << e.code_length) >> (32 - e.size), e.size);
    return {true, e.code_length + e.size, e.run, value};
}

struct ac_case {
    const char* name;
    std::vector<code_word> codes;
    const std::array<ac_direct_entry, 1024>& direct;
    const std::array<ac_escape_entry, 256>& escape;
};

std::vector<ac_case> ac_cases() {
    return {{"K.5", codes_of(std_luma_ac), luma_ac_direct, luma_ac_escape},
            {"K.6", codes_of(std_chroma_ac), chroma_ac_direct, chroma_ac_escape}};
}

// Every code, followed by every value of its S bits and by trailing bits
// (zeros, ones and random), decodes to its run, value and length.
TEST(FastPathTables, EveryAcCodeWithEveryValue) {
    std::mt19937 rng_engine(12345);
    auto rng = [&] { return static_cast<uint32_t>(rng_engine()); };
    for (const ac_case& t : ac_cases()) {
        int symbols = 0;
        for (const code_word& c : t.codes) {
            const int run = c.symbol >> 4;
            const int size = c.symbol & 15;
            const int used = c.length + size;
            ASSERT_LE(used, 32);
            for (uint32_t v = 0; v < (1u << size); ++v) {
                const uint32_t head = (c.code << (32 - c.length)) | (size ? v << (32 - used) : 0);
                const uint32_t tail_mask = used == 32 ? 0 : 0xFFFFFFFFu >> used;
                const std::array<uint32_t, 4> tails{0, tail_mask, rng() & tail_mask,
                                                    rng() & tail_mask};
                for (uint32_t tail : tails) {
                    const uint32_t w = head | tail;
                    const decoded got = decode_one(t.direct, t.escape, w);
                    // Built only when an expectation fails.
                    auto where = [&] {
                        return testing::Message() << t.name << " symbol 0x" << std::hex
                                                  << c.symbol << " v " << v << " w " << w;
                    };
                    if (c.symbol == 0x00) {
                        EXPECT_FALSE(got.via_escape) << where();
                        EXPECT_EQ(got.run, 64) << where();
                        EXPECT_EQ(got.consumed, c.length) << where();
                    } else if (c.symbol == 0xF0) {
                        EXPECT_TRUE(got.via_escape) << where();
                        const ac_escape_entry e = t.escape[escape_index(w)];
                        EXPECT_EQ(e.size, 0) << where();
                        EXPECT_EQ(e.run, 15) << where();
                        EXPECT_EQ(e.code_length, c.length) << where();
                    } else {
                        // One lookup whenever code and value bits fit in 10.
                        EXPECT_EQ(got.via_escape, used > 10) << where();
                        EXPECT_EQ(got.consumed, used) << where();
                        EXPECT_EQ(got.run, run) << where();
                        EXPECT_EQ(got.value, size ? testsupport::extend_reference(v, size) : 0) << where();
                    }
                    ++symbols;
                }
            }
        }
        EXPECT_GT(symbols, 162 * 4);
    }
}

// Sixteen ones are no code; they land on escape entry 255, which decodes
// them as the first code (00) so that a corrupt stream still advances.
TEST(FastPathTables, SixteenOnesSelectEntry255) {
    std::mt19937 rng_engine(7);
    auto rng = [&] { return static_cast<uint32_t>(rng_engine()); };
    for (const ac_case& t : ac_cases()) {
        for (int i = 0; i < 64; ++i) {
            const uint32_t w = 0xFFFF0000u | (rng() & 0xFFFFu);
            EXPECT_EQ(t.direct[w >> 22].total_bits, 0) << t.name;
            ASSERT_EQ(escape_index(w), 255u) << t.name << " w " << std::hex << w;
        }
        const code_word& first = t.codes.front();
        EXPECT_EQ(first.code, 0u);
        EXPECT_EQ(t.escape[255].code_length, first.length) << t.name;
        EXPECT_EQ(t.escape[255].size, first.symbol & 15) << t.name;
        EXPECT_EQ(t.escape[255].run, first.symbol >> 4) << t.name;
    }
}

// A resolved entry depends only on its first total_bits bits, so a lookup is
// right even when fewer than 10 stream bits remain in the window.
TEST(FastPathTables, DirectEntriesFillTheirWholePrefixRange) {
    for (const ac_case& t : ac_cases()) {
        for (uint32_t i = 0; i < 1024; ++i) {
            const ac_direct_entry e = t.direct[i];
            if (e.total_bits == 0) continue;
            const int free_bits = 10 - e.total_bits;
            const uint32_t first = (i >> free_bits) << free_bits;
            for (uint32_t j = first; j < first + (1u << free_bits); ++j) {
                ASSERT_EQ(t.direct[j], e) << t.name << " index " << i << " vs " << j;
            }
        }
    }
}

// Table K.3 through the 3-bit tables for every code whose first four bits are
// not 1111; the rest (four or more leading ones m, then a zero) have length
// m + 1 and category m + 3, which the decoder computes from the count.
TEST(FastPathTables, LumaDcAgainstTableK3) {
    int table_codes = 0;
    for (const code_word& c : codes_of(std_luma_dc)) {
        const uint32_t w = c.code << (32 - c.length);
        if (w < 0xF0000000u) {
            for (uint32_t tail = 0; tail < (1u << (32 - c.length)); tail += 0x10000) {
                const uint32_t index = (w | tail) >> 29;
                EXPECT_EQ(luma_dc_category[index], c.symbol) << "code length " << c.length;
                EXPECT_EQ(luma_dc_length[index], c.length) << "code length " << c.length;
            }
            ++table_codes;
        } else {
            const int m = std::countl_one(w);
            EXPECT_EQ(c.length, m + 1);
            EXPECT_EQ(c.symbol, m + 3);
        }
    }
    EXPECT_EQ(table_codes, 7);  // 00, 010..110, 1110
}

}  // namespace
