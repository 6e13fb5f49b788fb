// SPDX-License-Identifier: BSD-2-Clause
// The generic path: the one block decoder over the frame's own tables,
// with a bounds test per MCU. Symbols are read from a running bit buffer
// through per-frame tables indexed by the next 10 bits, derived from the
// lane matcher itself. A symbol they cannot resolve takes its entry from
// the word they hold for it, or from a second-level table on the next 6
// bits derived from the matcher too, and meets the matcher only past the
// second level's cap. Nothing depends on where the buffer loads its bytes:
// every symbol decodes from the stream's own bits, as decode_block reads
// them.
#include "huffman/mcu_generic.h"

#include "huffman/bit_buffer.h"
#include "huffman/block_decoder.h"
#include "huffman/lane_match.h"
#include "huffman/symbol_tables.h"
#include "huffman/symbol_words.h"
#include "walk/mcu_walk.h"

namespace mjframe {

namespace {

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
                                  uint32_t word, bit_buffer& b, refilled r) {
    int32_t entry = slow_entry(word, second, static_cast<uint32_t>(r.bits >> 48));
    if (entry < 0) entry = matcher_entry(table, r.bits);
    if ((entry & 0xFF) == 0) return {NO_CODE_STEP, 0};  // no code: nothing consumed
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
    return {step, value};
}

// One component's tables, as the block decoder reads them.
struct block_tables {
    const huff_table* dc;
    const huff_table* ac;
    const symbol_table* dc_symbols;
    const pair_table* ac_pairs;
    const second_level* dc_second;
    const second_level* ac_second;

    // A size-0 symbol stores 0, as decode_block does, and one past position
    // 63 stores its value on natural 63.
    static constexpr bool PAIR_STORES_ZERO_PAST_END = false;
    // A pattern no lane matches fails the frame.
    static constexpr bool DETECTS_NO_CODE = true;

    // At the top of every lookup at least 46 bits are valid: a table lookup
    // (one symbol or two) takes at most 10 of the 56 that the top-up beside
    // it provides, and a slow symbol leaves the buffer topped up.
    // The AC table's end-of-block code where its pair table proves it
    // (find_end_code), as the top bits of the buffer; else a pattern no
    // bits match.
    uint64_t end_mask;
    uint64_t end_pattern;
    uint32_t end_length;

    bool ends_block(uint64_t bits) const { return (bits & end_mask) == end_pattern; }
    uint32_t end_bits() const { return end_length; }
    uint32_t dc_word(uint64_t bits) const { return (*dc_symbols)[bits >> 54]; }
    const pair_entry& ac_word(uint64_t bits) const { return (*ac_pairs)[bits >> 54]; }
    decoded_symbol dc_slow(uint32_t word, bit_buffer& b, refilled r) const {
        return decode_slow(*dc, *dc_second, true, word, b, r);
    }
    decoded_symbol ac_slow(uint32_t word, bit_buffer& b, refilled r) const {
        return decode_slow(*ac, *ac_second, false, word, b, r);
    }
};

struct end_code {
    uint64_t mask;
    uint64_t pattern;
    uint32_t length;
};

// The end-of-block code of an AC pair table, where every index that starts
// with it holds the end of block alone with the value 0: then a lookup on
// those bits would end the block with nothing stored, whatever follows.
// A table without such a code (none, or none its lookups resolve) gets a
// pattern no bits match.
end_code find_end_code(const pair_table& pairs) {
    for (uint32_t i = 0; i < 1024; ++i) {
        const pair_entry& e = pairs[i];
        if (e.total == 0 || e.step1 != END_OF_BLOCK_STEP) continue;
        const uint32_t length = e.first_bits;
        if (e.total != length || e.value1 != 0 || length > 10 ||
            !fixed_by_top_bits(pairs, i, length)) {
            break;
        }
        const uint32_t shift = 64 - length;
        return {~uint64_t{0} << shift, static_cast<uint64_t>(i >> (10 - length)) << shift, length};
    }
    return {0, 1, 0};
}

// The frame's own tables, per component.
struct frame_table_source {
    // The last byte an MCU may read, counted from the byte its bounds test
    // starts at (the byte of the last consumed bit, one before the MCU's first
    // bit at most): the MCU's bits, then a load 8 bytes long from up to 63 bits
    // further on. The test leaves 4 bytes of the capacity from there.
    static constexpr int64_t MCU_READ_REACH = 1 + (8 * 64 * 31 + 63) / 8 + 7;

    std::array<block_tables, 3> tables;

    template <int32_t C>
    const block_tables& component() const {
        return tables[C];
    }
};

// Below this many entropy-coded bytes a frame decodes with single-symbol
// AC tables. Building the pairs costs about 33,000 instructions a frame and
// they save 22 to 24 per byte of data (callgrind on cjpeg -optimize and
// FFmpeg frames of 100x50 and 160x120: 7,300 to 9,600 more instructions
// with pairs at 1,060 to 1,350 bytes, 34,000 to 41,000 fewer at 3,000 to
// 3,300): even at 1,500 to 1,650 bytes. The symbols decoded, not the MCUs,
// decide what pairs save: a flat frame has many MCUs and few symbols.
constexpr uint32_t PAIR_TABLE_MIN_BYTES = 1600;

}  // namespace

int32_t decode_mcus_generic(const mcu_job& job, const huff_table_set& set,
                            const huffman_selectors& selectors) {
    if (job.segment_count < 1) return DEC_OK;

    // 28 KB, built once per frame for the tables the components select (the
    // usual frame uses all four), from the codes where a table decodes by
    // them, else from its lanes: a DC symbol table per DC table, and an AC
    // pair table per AC table (single symbols only in a small frame), each
    // from an AC symbol table in turn; then the slow words and up to 8 KB of
    // second levels, one per table.
    std::array<symbol_table, 3> symbols;
    std::array<pair_table, 2> pairs;
    std::array<second_level, 4> seconds;
    std::array<bool, 2> used_ac{};
    const bool pays_for_pairs = job.segment_offsets[job.segment_count] >= PAIR_TABLE_MIN_BYTES;
    for (int32_t th = 0; th < 2; ++th) {
        const auto used = [th](const std::array<int32_t, 3>& s) {
            return (s[0] & 1) == th || (s[1] & 1) == th || (s[2] & 1) == th;
        };
        if (used(selectors.dc)) {
            const huff_table& table = set.slots[SLOT_DC0 + th];
            build_symbol_table(table, true, symbols[th], &seconds[SLOT_DC0 + th]);
        }
        used_ac[static_cast<size_t>(th)] = used(selectors.ac);
        if (used_ac[static_cast<size_t>(th)]) {
            const huff_table& table = set.slots[SLOT_AC0 + th];
            if (pays_for_pairs) {
                build_ac_pair_table(table, symbols[2], pairs[th], seconds[SLOT_AC0 + th]);
            } else {
                build_symbol_table(table, false, symbols[2], &seconds[SLOT_AC0 + th]);
                build_single_pair_table(symbols[2], pairs[th]);
            }
        }
    }
    std::array<end_code, 2> ends{};
    for (size_t th = 0; th < 2; ++th) {
        ends[th] = used_ac[th] ? find_end_code(pairs[th]) : end_code{0, 1, 0};
    }
    frame_table_source source{};
    for (size_t k = 0; k < 3; ++k) {
        // The parser refuses selectors above 1; the mask keeps every index
        // inside the arrays whatever a caller passes.
        const int32_t dc = selectors.dc[k] & 1;
        const int32_t ac = selectors.ac[k] & 1;
        source.tables[k] = {&set.slots[SLOT_DC0 + dc], &set.slots[SLOT_AC0 + ac], &symbols[dc],
                     &pairs[ac], &seconds[SLOT_DC0 + dc], &seconds[SLOT_AC0 + ac],
                     ends[ac].mask, ends[ac].pattern, ends[ac].length};
    }
    const tested_per_mcu<frame_table_source> policy{source, job.readable_capacity};
    return walk_mcus(job, policy);
}

}  // namespace mjframe
