// SPDX-License-Identifier: BSD-2-Clause
// The generic path's MCU loop. Symbols are read from a running bit buffer
// through per-frame tables indexed by the next 10 bits, derived from the
// lane matcher itself. A symbol they cannot resolve takes its entry from
// the word they hold for it, or from a second-level table on the next 6
// bits derived from the matcher too, and meets the matcher only past the
// second level's cap. Nothing depends on where the buffer loads its bytes:
// every symbol decodes from the stream's own bits, as decode_block reads
// them.
#include "huffman/mcu_generic.h"

#include "huffman/bit_buffer.h"
#include "huffman/lane_match.h"
#include "huffman/symbol_tables.h"
#include "huffman/symbol_words.h"
#include "walk/mcu_walk.h"

namespace mjframe {

namespace {

// The last byte an MCU may read, counted from the byte its bounds test
// starts at (the byte of the last consumed bit, one before the MCU's first
// bit at most): the MCU's bits, then a load 8 bytes long from up to 63 bits
// further on. The test leaves 4 bytes of the capacity from there.
inline constexpr int64_t MCU_READ_REACH = 1 + (8 * 64 * 31 + 63) / 8 + 7;
static_assert(MCU_READ_REACH - 4 < SCRATCH_TAIL);

struct decoded_symbol {
    bit_buffer buffer;  // past the symbol, topped up
    uint32_t step;
    int16_t value;
};

// The lane matcher's entry word for the window at the top of `bits`. Out
// of line: it is large, and only open prefixes past the second level's cap
// come here.
[[gnu::noinline]] int32_t matcher_entry(const huff_table& table, uint64_t bits) {
    return static_cast<int32_t>(
        entry_word(table, decode_huff_symbol(table, static_cast<uint32_t>(bits >> 32))));
}

// A symbol the table does not resolve: its entry from the slow word (or
// the second level it names), else from the matcher; the value bits from
// the buffer. 31 bits at most (16-bit code, size 15), and at least 56 are
// valid in `r`; the buffer is topped up again after it. Inline: out of
// line, the loop ran 3 to 6% more instructions on 1080p optimised frames
// (callgrind), more than the calls themselves account for.
inline decoded_symbol decode_slow(const huff_table& table, const second_level& second, bool dc,
                                  uint32_t word, bit_buffer b, refilled r) {
    int32_t entry = slow_entry(word, second, static_cast<uint32_t>(r.bits >> 48));
    if (entry < 0) entry = matcher_entry(table, r.bits);
    const auto length = static_cast<uint32_t>(entry & 0xFF);
    const int32_t symbol = entry >> 8;
    const int32_t size = symbol & 15;
    const int32_t run = symbol >> 4;
    auto step = static_cast<uint32_t>(1 + run);
    int16_t value = 0;
    if (size > 0) {
        value = extend_value(static_cast<uint32_t>((r.bits << length) >> (64 - size)), size);
    } else if (!dc && run != 15) {
        step = END_OF_BLOCK_STEP;
    }
    consume(b, r, length + static_cast<uint32_t>(size));
    consume(b, topped_up(b), 0);
    return {b, step, value};
}

struct block_tables {
    const huff_table* dc;
    const huff_table* ac;
    const symbol_table* dc_symbols;
    const pair_table* ac_pairs;
    const second_level* dc_second;
    const second_level* ac_second;
};

// Decodes one block into `coefs`, which is all 0 on entry but for
// coefficient 0. Returns false when the first AC symbol ended the block:
// then no AC coefficient is nonzero. (A size-0 symbol stores 0, as
// decode_block does: past the current position every coefficient is still 0.)
//
// At the top of every lookup at least 46 bits are valid: a table lookup
// (one symbol or two) takes at most 10 of the 56 that the top-up beside it
// provides, and a matcher symbol leaves the buffer topped up.
inline bool decode_block_buffered(const block_tables& t, bit_buffer& b, coef_block& coefs) {
    {
        const uint32_t e = (*t.dc_symbols)[b.bits >> 54];
        const refilled r = topped_up(b);
        if ((e & 0xFF) != 0) {
            consume(b, r, e & 0xFF);
            coefs.c[0] = static_cast<int16_t>(e >> 16);
        } else {
            const decoded_symbol d = decode_slow(*t.dc, *t.dc_second, true, e, b, r);
            b = d.buffer;
            coefs.c[0] = d.value;
        }
    }
    const uint8_t* const first = zigzag8.data();
    const uint8_t* k = first;
    for (;;) {
        const uint64_t e = (*t.ac_pairs)[b.bits >> 54];
        const refilled r = topped_up(b);
        const auto total = static_cast<uint32_t>(e & 0xFF);
        if (total != 0) {
            const uint8_t* const at1 = k + ((e >> 16) & 0xFF);
            const uint8_t* const at2 = at1 + ((e >> 24) & 0xFF);
            const auto value1 = static_cast<int16_t>(e >> 32);
            if (at1 >= first + 63) {
                // The first symbol ends the block; a second one is the next
                // block's.
                consume(b, r, static_cast<uint32_t>((e >> 8) & 0xFF));
                coefs.c[*at1] = value1;
                return k != first;
            }
            consume(b, r, total);
            coefs.c[*at1] = value1;
            coefs.c[*at2] = static_cast<int16_t>(e >> 48);
            if (at2 >= first + 63) return true;
            k = at2;
        } else {
            const decoded_symbol d =
                decode_slow(*t.ac, *t.ac_second, false, static_cast<uint32_t>(e), b, r);
            b = d.buffer;
            k += d.step;  // at most 62 + END_OF_BLOCK_STEP: zigzag8's guards
            coefs.c[*k] = d.value;
            if (k >= first + 63) return k - d.step != first;
        }
    }
}

// The walk's block decoder: the bounds test at the start of every MCU, the
// buffered decoder for each block. It never stops inside an MCU.
struct generic_blocks {
    static constexpr int32_t DONE = DEC_OK;
    static constexpr int32_t STOPPED = DEC_ERR_STREAM;

    const std::array<block_tables, 3>& tables;
    int64_t capacity;

    struct reader {
        bit_buffer buffer;
        int64_t segment_start;
    };

    reader begin_segment(const uint8_t* segment, int64_t segment_start) const {
        return {{segment, segment, 0, 0}, segment_start};
    }

    // The byte holding the last consumed bit (0 before the first MCU) must
    // have 4 bytes of scratch from it.
    bool begin_mcu(reader& r) const {
        const size_t bit_pos = r.buffer.position();
        const int64_t last_byte = bit_pos == 0 ? 0 : static_cast<int64_t>((bit_pos - 1) / 8);
        if (r.segment_start + last_byte + 4 > capacity) return false;
        // Reads only past the test: the first top-up of a segment is here.
        consume(r.buffer, topped_up(r.buffer), 0);
        return true;
    }

    size_t bit_position(const reader& r) const { return r.buffer.position(); }

    template <int32_t C>
    block_kind block(reader& r, coef_block& coefs) const {
        return decode_block_buffered(tables[C], r.buffer, coefs) ? WITH_AC : DC_ONLY;
    }
};

}  // namespace

int32_t decode_mcus_generic(const mcu_job& job, const huff_table_set& set,
                            const huffman_selectors& selectors) {
    if (job.segment_count < 1) return DEC_OK;

    // 28 KB, built once per frame from the matcher for the tables the
    // components select (the usual frame uses all four): a DC symbol table
    // per DC table, and an AC pair table per AC table, each from an AC
    // symbol table in turn; then the slow words and up to 8 KB of second
    // levels, one per table.
    std::array<symbol_table, 3> symbols;
    std::array<pair_table, 2> pairs;
    std::array<second_level, 4> seconds;
    for (int32_t th = 0; th < 2; ++th) {
        const auto used = [th](const std::array<int32_t, 3>& s) {
            return (s[0] & 1) == th || (s[1] & 1) == th || (s[2] & 1) == th;
        };
        if (used(selectors.dc)) {
            const huff_table& table = set.slots[SLOT_DC0 + th];
            build_symbol_table(table, true, symbols[th], &seconds[SLOT_DC0 + th]);
        }
        if (used(selectors.ac)) {
            const huff_table& table = set.slots[SLOT_AC0 + th];
            build_symbol_table(table, false, symbols[2], &seconds[SLOT_AC0 + th]);
            build_pair_table(symbols[2], pairs[th]);
        }
    }
    std::array<block_tables, 3> tables{};
    for (size_t k = 0; k < 3; ++k) {
        // The parser refuses selectors above 1; the mask keeps every index
        // inside the arrays whatever a caller passes.
        const int32_t dc = selectors.dc[k] & 1;
        const int32_t ac = selectors.ac[k] & 1;
        tables[k] = {&set.slots[SLOT_DC0 + dc], &set.slots[SLOT_AC0 + ac], &symbols[dc],
                     &pairs[ac], &seconds[SLOT_DC0 + dc], &seconds[SLOT_AC0 + ac]};
    }
    generic_blocks policy{tables, job.readable_capacity};
    return walk_mcus(job, policy);
}

}  // namespace mjframe
