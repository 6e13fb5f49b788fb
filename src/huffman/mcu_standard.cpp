// SPDX-License-Identifier: BSD-2-Clause
// The fast path: the one block decoder over the standard tables, resolved
// by constant lookups built at compile time, with the near-end bounds policy:
// a bounds test before every DC code and every window load.
//
// The tests can only fail within the last few hundred bytes of the readable
// capacity, and where a window is loaded changes nothing but where a test is
// made: every symbol decodes from the stream's own bits either way (an entry
// is used only when all its bits are valid ones, and then every index that
// shares them holds the same entry). So a block that starts far enough from
// the end, where no test in it can fail, is decoded from a running bit
// buffer without any test; the blocks near the end go through
// decode_block_checked, which tests 4 bytes before every DC code and 8 before
// every AC window, at the same positions as the fast path always did.
#include "huffman/mcu_standard.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/byte_loads.h"
#include "huffman/bit_buffer.h"
#include "huffman/block_decoder.h"
#include "huffman/standard_lookup.h"
#include "huffman/symbol_words.h"
#include "idct/coefficient_order.h"
#include "walk/mcu_walk.h"

namespace mjframe {

namespace {

// ---- Constant tables derived from those of standard_lookup.h

// The direct tables in the one-word form of pack_symbol, read with one
// scaled load; the step is run + 1, so EOB (run 64) gets END_OF_BLOCK_STEP.
constexpr std::array<uint32_t, 1024> pack_direct(const std::array<ac_direct_entry, 1024>& t) {
    std::array<uint32_t, 1024> out{};
    for (size_t i = 0; i < t.size(); ++i)
        out[i] = pack_symbol(t[i].total_bits, t[i].run + 1, t[i].value);
    return out;
}

inline constexpr std::array<uint32_t, 1024> packed_luma_direct = pack_direct(luma_ac_direct);
inline constexpr std::array<uint32_t, 1024> packed_chroma_direct = pack_direct(chroma_ac_direct);
static_assert(packed_luma_direct[0] == (3u | (1u << 8) | (0xFFFFu << 16)));  // (3, 0, -1)
static_assert(packed_luma_direct[640] == pack_symbol(4, END_OF_BLOCK_STEP, 0));  // EOB 1010

// Two direct symbols by one lookup where both lie in the 10 bits (the
// form of pair_word): the first symbol's entry, and when it is no EOB, the
// entry at the bits after it, when those decide it.
constexpr std::array<pair_entry, 1024> make_pairs(const std::array<ac_direct_entry, 1024>& d) {
    std::array<pair_entry, 1024> out{};
    for (uint32_t i = 0; i < 1024; ++i) {
        const ac_direct_entry& a = d[i];
        if (a.total_bits == 0) continue;  // escape
        const auto t1 = static_cast<uint32_t>(a.total_bits);
        const auto step1 = static_cast<uint32_t>(a.run + 1);
        out[i] = pair_word(t1, t1, step1, 0, a.value, a.value);
        if (a.run == 64) continue;  // EOB ends the block
        const uint32_t j = (i << t1) & 1023;
        const ac_direct_entry& b = d[j];
        if (b.total_bits == 0 || static_cast<uint32_t>(b.total_bits) > 10 - t1) continue;
        if (!fixed_by_top_bits(d, j, 10 - t1)) continue;
        out[i] = pair_word(t1 + static_cast<uint32_t>(b.total_bits), t1, step1,
                           static_cast<uint32_t>(b.run + 1), a.value, b.value);
    }
    return out;
}

inline constexpr std::array<pair_entry, 1024> luma_pairs = make_pairs(luma_ac_direct);
inline constexpr std::array<pair_entry, 1024> chroma_pairs = make_pairs(chroma_ac_direct);
// 000 then 001: (0x01, -1) and (0x01, +1) in 6 bits.
static_assert(luma_pairs[0b0000010000] == pair_word(6, 3, 1, 1, -1, 1));
// 1010 is EOB: alone, whatever follows; so is 00 in the chroma table.
static_assert(luma_pairs[0b1010000000] == pair_word(4, 4, END_OF_BLOCK_STEP, 0, 0, 0));
static_assert(fixed_by_top_bits(luma_pairs, 0b1010000000, 4));
static_assert(chroma_pairs[0] == pair_word(2, 2, END_OF_BLOCK_STEP, 0, 0, 0));
static_assert(fixed_by_top_bits(chroma_pairs, 0, 2));

// DC code length and category by the standard DC tables (K.3 luma, K.4
// chroma), on w, the 32-bit value at the code.
struct dc_shape {
    uint8_t length;    // code length, up to 33 where w holds no code
    uint8_t category;  // modulo 16
};

template <bool Luma>
constexpr dc_shape dc_rule(uint32_t w) {
    int32_t length = 0;
    int32_t category = 0;
    if constexpr (Luma) {
        if (w < 0xF0000000u) {
            length = luma_dc_length[w >> 29];
            category = luma_dc_category[w >> 29];
        } else {
            const int32_t ones = std::countl_one(w);  // K.3 beyond 1110: m ones, then 0
            length = ones + 1;
            category = ones + 3;
        }
    } else {
        if (w < 0xC0000000u) {
            length = 2;
            category = static_cast<int32_t>(w >> 30);
        } else {
            const int32_t ones = std::countl_one(w);  // K.4 beyond 10: m ones, then 0
            length = ones + 1;
            category = ones + 1;
        }
    }
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(category & 15)};
}

// dc_rule by the top 9 bits of w. Below 511 (nine ones) the top 9 bits
// contain the code's final bit or lie inside a 3-bit lookup of K.3, so
// dc_rule sees nothing beyond them; decode_dc calls dc_rule itself for 511.
template <bool Luma>
constexpr std::array<dc_shape, 512> make_dc_shapes() {
    std::array<dc_shape, 512> out{};
    for (uint32_t i = 0; i < 511; ++i) out[i] = dc_rule<Luma>(i << 23);
    return out;
}

inline constexpr std::array<dc_shape, 512> luma_dc_shapes = make_dc_shapes<true>();
inline constexpr std::array<dc_shape, 512> chroma_dc_shapes = make_dc_shapes<false>();
static_assert(luma_dc_shapes[0].length == 2 && luma_dc_shapes[0x1FE].length == 9 &&
              luma_dc_shapes[0x1FE].category == 11);
static_assert(chroma_dc_shapes[0x1FE].length == 9 && chroma_dc_shapes[0x1FE].category == 9);

// dc_rule by the next 10 bits, as symbols: where code and value bits
// fit in them (categories up to 6 of K.3 and 5 of K.4), the entry holds the
// bits taken and the difference; decode_dc's 4-byte view zeroes bits from
// the 26th on at the earliest, far past these. Other entries are 0 and
// leave the code to decode_dc.
template <bool Luma>
constexpr std::array<uint32_t, 1024> make_dc_symbols() {
    std::array<uint32_t, 1024> out{};
    for (uint32_t prefix = 0; prefix < 1024; ++prefix) {
        const dc_shape shape = dc_rule<Luma>(prefix << 22);
        const int32_t total = shape.length + shape.category;
        // A code that ends inside the prefix (its final 0 bit is there, or it
        // is one of K.3's 3-bit lookups) is the stream's code whatever follows.
        if (total > 10) continue;
        const uint32_t v = (prefix >> (10 - total)) & ((1u << shape.category) - 1);
        out[prefix] = pack_symbol(total, 0, extend_value(v, shape.category));
    }
    return out;
}

inline constexpr std::array<uint32_t, 1024> luma_dc_symbols = make_dc_symbols<true>();
inline constexpr std::array<uint32_t, 1024> chroma_dc_symbols = make_dc_symbols<false>();
static_assert(luma_dc_symbols[0b1001010000] == pack_symbol(6, 0, 5));      // 100 + 101
static_assert(luma_dc_symbols[0b1110000000] == pack_symbol(10, 0, -63));   // 1110 + 000000
static_assert(luma_dc_symbols[0b1111000000] == 0);                        // 11110: 12 bits
static_assert(chroma_dc_symbols[0b0000000000] == pack_symbol(2, 0, 0));
static_assert(chroma_dc_symbols[0b1111011111] == pack_symbol(10, 0, 31));  // 11110 + 11111

struct dc_code {
    int32_t bits;  // code and value bits
    int16_t difference;
};

// The value bits follow the code inside w; bits past w read as 0, which only
// codes that are no code (31 or 32 ones) reach. Without a branch on the
// value's sign: the difference's sign is as random as the picture.
template <bool Luma>
inline dc_code decode_dc(uint32_t w) {
    const uint32_t top9 = w >> 23;
    const dc_shape shape = top9 != 511 ? (Luma ? luma_dc_shapes : chroma_dc_shapes)[top9]
                                       : dc_rule<Luma>(w);
    const uint32_t length = shape.length;
    const uint32_t category = shape.category;
    // In 64 bits, so that no shift reaches the width (length up to 33). The
    // value bits then lead `bits`; v is shifted down in two steps, so that
    // category 0 gives 0.
    const uint64_t bits = (static_cast<uint64_t>(w) << 32) << length;
    const auto v = static_cast<int32_t>((bits >> 1) >> (63 - category));
    // EXTEND: a leading 0 bit means v - (2^category - 1). For category 0 the
    // span is 0, whatever the bit after the code.
    const int32_t span = static_cast<int32_t>((1u << category) - 1);
    const int32_t negative = static_cast<int32_t>(~bits >> 63);
    return {static_cast<int32_t>(length + category),
            static_cast<int16_t>(v - (span & -negative))};
}

// ---- Blocks far from the end: a running bit buffer, no tests

// The largest block: a DC code of 33 bits with 15 value bits (no code, but
// dc_rule decodes it), then 63 AC symbols of at most 26 bits (16-bit code,
// 10 value bits): 1686 bits, so 211 bytes beyond the block's first byte.
// A refill reads 8 bytes from at most 63 bits past the position: 15 bytes.
// Every bounds test decode_block_checked would make inside such a block lies
// within 211 + 8.
inline constexpr int64_t MAX_BLOCK_BITS = 33 + 15 + 63 * 26;
inline constexpr int64_t BLOCK_REACH = 256;
static_assert(MAX_BLOCK_BITS / 8 + 1 + 15 < BLOCK_REACH &&
              MAX_BLOCK_BITS / 8 + 1 + 8 < BLOCK_REACH);

// A DC code the symbol table leaves open (a long one, or no code), by
// decode_dc on the 32-bit value that a 4-byte load at the code gives: the bits
// past its fourth byte read as zeros (position % 8 of them). Up to 48 bits;
// `r` holds 56 or more, and the buffer is topped up again after the code.
// Inline: out of line, the call made the walk keep its state across one
// for every block, and the fast path ran about 3.5% slower against the
// generic loop in the same process (1080p and 720p standard-table frames).
template <bool Luma>
inline decoded_symbol decode_long_dc(bit_buffer& b, refilled r) {
    const uint32_t skew = -r.count & 7;
    const uint32_t w = static_cast<uint32_t>(r.bits >> 32) & (0xFFFFFFFFu << skew);
    const dc_code dc = decode_dc<Luma>(w);
    consume(b, r, static_cast<uint32_t>(dc.bits));
    consume(b, topped_up(b), 0);
    return {0, dc.difference};
}

// An AC code the pair table leaves to the escape table (the code and value
// bits do not fit in 10 bits, or ZRL): by escape_index on the bits before the
// top-up, of which at least 26 are valid, as many as the symbol takes. The
// next lookup tops up again.
template <bool Luma>
inline decoded_symbol decode_escape(bit_buffer& b, refilled r) {
    constexpr const std::array<ac_escape_entry, 256>& escape = Luma ? luma_ac_escape
                                                                   : chroma_ac_escape;
    const auto h = static_cast<uint32_t>(b.bits >> 32);
    const ac_escape_entry& x = escape[escape_index(h)];
    consume(b, r, static_cast<uint32_t>(x.code_length + x.size));
    if (x.size > 0) {
        const uint32_t v = (h << x.code_length) >> (32 - x.size);
        return {static_cast<uint32_t>(x.run + 1), extend_value(v, x.size)};
    }
    // EOB, or ZRL (16 zeros).
    return {x.run != 15 ? static_cast<uint32_t>(END_OF_BLOCK_STEP) : 16u, 0};
}

// One component's standard tables, as the block decoder reads them. At
// least 26 bits are valid on entry and at the top of every symbol: a symbol
// takes at most 26 (an escape) of the 56 that the top-up beside its lookup
// provides, and a long DC code leaves the buffer topped up.
template <bool Luma>
struct standard_block_tables {
    // A direct symbol whose step passes 63 (EOB's, or a run past the block)
    // stores nothing: it writes 0 at natural 63, still 0 then. An escape
    // symbol past 63 stores its value there, as the tested decoder does.
    static constexpr bool PAIR_STORES_ZERO_PAST_END = true;
    // Every bit pattern decodes to something on the fast path.
    static constexpr bool DETECTS_NO_CODE = false;

    // EOB is 1010 in the luma table, 00 in the chroma one.
    static bool ends_block(uint64_t bits) {
        return Luma ? (bits >> 60) == 0b1010 : (bits >> 62) == 0;
    }
    static constexpr uint32_t end_bits() { return Luma ? 4 : 2; }
    static uint32_t dc_word(uint64_t bits) {
        return (Luma ? luma_dc_symbols : chroma_dc_symbols)[bits >> 54];
    }
    static const pair_entry& ac_word(uint64_t bits) {
        return (Luma ? luma_pairs : chroma_pairs)[bits >> 54];
    }
    static decoded_symbol dc_slow(uint32_t, bit_buffer& b, refilled r) {
        return decode_long_dc<Luma>(b, r);
    }
    static decoded_symbol ac_slow(uint32_t, bit_buffer& b, refilled r) {
        return decode_escape<Luma>(b, r);
    }
};

// ---- Blocks near the end: a 4-byte test before the DC code, an 8-byte test
// before every AC window

// The tested block decoder, for the blocks near the end.
template <bool Luma>
inline block_kind decode_checked(checked_cursor& c, coef_block& coefs) {
    constexpr const std::array<uint32_t, 1024>& direct = Luma ? packed_luma_direct
                                                             : packed_chroma_direct;
    constexpr const std::array<ac_escape_entry, 256>& escape = Luma ? luma_ac_escape
                                                                   : chroma_ac_escape;
    if (!c.can_load(4)) return BOUNDS_FAILED;
    const dc_code dc =
        decode_dc<Luma>(load_be32(c.segment + c.bit_pos / 8) << (c.bit_pos % 8));
    coefs.c[0] = dc.difference;
    c.bit_pos += static_cast<size_t>(dc.bits);

    int32_t k = 0;
    bool stored = false;
    for (;;) {
        // A window at the first AC bit, and again at the first bit of any
        // symbol that does not lie wholly in the current one: 57 to 64 valid
        // bits, and no standard symbol takes more than 26.
        if (!c.can_load(8)) return BOUNDS_FAILED;
        const size_t start = c.bit_pos;
        uint64_t window = load_be64(c.segment + start / 8) << (start % 8);
        const int32_t window_bits = 64 - static_cast<int32_t>(start % 8);
        int32_t used = 0;
        for (;;) {
            const uint32_t e = direct[window >> 54];
            const auto total = static_cast<int32_t>(e & 0xFF);
            if (total != 0) {
                if (used + total > window_bits) break;
                used += total;
                c.bit_pos = start + static_cast<size_t>(used);
                window <<= total;
                k += static_cast<int32_t>((e >> 8) & 0xFF);
                if (k > 63) return stored ? WITH_AC : DC_ONLY;
                coefs.c[zigzag8[k]] = static_cast<int16_t>(e >> 16);
                stored = true;
            } else {
                const auto h = static_cast<uint32_t>(window >> 32);
                const ac_escape_entry& x = escape[escape_index(h)];
                const int32_t bits = x.code_length + x.size;
                if (used + bits > window_bits) break;
                used += bits;
                c.bit_pos = start + static_cast<size_t>(used);
                window <<= bits;
                k += x.run + 1;
                if (x.size > 0) {
                    const uint32_t v = (h << x.code_length) >> (32 - x.size);
                    coefs.c[zigzag8[k]] = extend_value(v, x.size);
                    stored = true;
                } else if (x.run != 15) {
                    return stored ? WITH_AC : DC_ONLY;  // EOB
                }
            }
            if (k >= 63) return stored ? WITH_AC : DC_ONLY;
        }
    }
}

// Out of line: it runs only for blocks that start within BLOCK_REACH bytes
// of the end of the readable bytes (a valid frame's data ends before them,
// but for the last few blocks of a frame with short headers), and keeping
// it out of the hot loop leaves that loop its registers.

template <bool Luma>
[[gnu::noinline]] checked_block decode_block_checked(checked_cursor c, coef_block& coefs) {
    const block_kind kind = decode_checked<Luma>(c, coefs);
    return {kind, c.bit_pos};
}

// The standard set, known at compile time: the pair and escape tables per
// component for the running buffer, and the tested decoder near the end.
struct standard_table_source {
    static constexpr int64_t BLOCK_REACH = mjframe::BLOCK_REACH;

    template <int32_t C>
    standard_block_tables<C == 0> component() const {
        return {};
    }

    template <int32_t C>
    checked_block near_end(checked_cursor c, coef_block& coefs) const {
        return decode_block_checked<C == 0>(c, coefs);
    }
};

}  // namespace

int32_t decode_mcus_fast(const mcu_job& job) {
    if (job.segment_count < 1) return DEC_OK;
    const standard_table_source source{};
    const checked_near_end<standard_table_source> policy{source, job.readable_capacity};
    return walk_mcus(job, policy);
}

}  // namespace mjframe
