// SPDX-License-Identifier: BSD-2-Clause
// The one entropy block decoder, written once and instantiated over a table
// source and a bounds policy.
//
// A table source gives, per component (source.component<C>()), what the
// first 10 bits of the stream decide and the slow path for the rest:
//   uint32_t dc_word(uint64_t bits);  one DC symbol (pack_symbol form)
//   const pair_entry& ac_word(uint64_t bits);  one or two AC symbols
//   decoded_symbol dc_slow(uint32_t word, bit_buffer& b, refilled r);
//   decoded_symbol ac_slow(uint32_t word, bit_buffer& b, refilled r);
//   static constexpr bool PAIR_STORES_ZERO_PAST_END;
//   static constexpr bool DETECTS_NO_CODE;  a slow path may give NO_CODE_STEP
//   bool ends_block(uint64_t bits);  the bits start with the AC table's
//       end-of-block code, which its lookup would give alone (with the
//       value 0): the block decoder ends the block on it without the lookup
//   uint32_t end_bits();  that code's length
// The frame's own tables (built per frame, mcu_generic.cpp) and the
// standard set (built at compile time, mcu_standard.cpp) are the two.
//
// A bounds policy is the walk's block-decoder policy (mcu_walk.h) around
// decode_huffman_block: tested_per_mcu (a test at the start of every MCU, stops
// with DEC_ERR_STREAM) or checked_near_end (no test while the blocks start
// far from the end of the readable bytes, then the source's tested decoder,
// stops with DEC_ERR_FAST_PATH).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "huffman/bit_buffer.h"
#include "huffman/symbol_words.h"
#include "walk/mcu_walk.h"

namespace mjframe {

// What a slow path gives, with the buffer moved past the symbol: the zigzag
// step (END_OF_BLOCK_STEP for a symbol that ends the block) and the value.
// The buffer is consumed in place: returned by value with the symbol, it
// cost the fast path about 4% of its time on 1080p and 720p frames.
struct decoded_symbol {
    uint32_t step;
    int16_t value;
};

// The step of a slow path's "no code": the stream holds a code the table
// does not have, and the block decoder stops the frame.
inline constexpr uint32_t NO_CODE_STEP = 0xFF;
static_assert(NO_CODE_STEP > END_OF_BLOCK_STEP && NO_CODE_STEP != 16);

// Decodes one block: the DC difference in coefficient 0, the AC ones into a
// block that is all 0 on entry but for coefficient 0. DC_ONLY when the first
// AC symbol ended the block: then no AC coefficient is nonzero. Every store
// lands at or before the current position, or past position 63 on natural
// 63 (zigzag8's guards), which ends the block; so a slow path's size-0
// symbol may store its 0.
//
// At the top of every lookup the source's tables find enough valid bits: a
// table lookup takes at most 10 of the 56 that the top-up beside it
// provides, and each source's slow path leaves what its next symbol needs.
//
// Always inline, as the policies' block(): left to the compiler, the walk
// called it out of line with the reader in memory, and both paths ran 3%
// more instructions than with their own loops (callgrind, 1080p frames);
// inlined into every site of the walk, 4 to 9% fewer.
template <typename Tables>
[[gnu::always_inline]] inline block_kind decode_huffman_block(const Tables& t, bit_buffer& b,
                                                              coef_block& coefs) {
    {
        const uint32_t e = t.dc_word(b.bits);
        const refilled r = topped_up(b);
        if ((e & 0xFF) != 0) {
            consume(b, r, e & 0xFF);
            coefs.c[0] = static_cast<int16_t>(e >> 16);
        } else {
            const decoded_symbol d = t.dc_slow(e, b, r);
            if (Tables::DETECTS_NO_CODE && d.step == NO_CODE_STEP) return BOUNDS_FAILED;
            coefs.c[0] = d.value;
        }
    }
    // A block of its DC alone: the end-of-block code right after it.
    if (t.ends_block(b.bits)) {
        b.bits <<= t.end_bits();
        b.count -= t.end_bits();
        return DC_ONLY;
    }
    // k is the zigzag position, an integer: as a pointer into zigzag8 it
    // took one register more, and the bit count was spilled each lookup.
    uint32_t k = 0;
    for (;;) {
        const pair_entry& e = t.ac_word(b.bits);
        const refilled r = topped_up(b);
        const uint32_t total = e.total;
        if (total != 0) {
            const uint32_t at1 = k + e.step1;
            const uint32_t at2 = at1 + e.step2;
            if (at1 >= 63) {
                // The first symbol ends the block; a second one is the next
                // block's. From the first position only an end of block gets
                // here.
                consume(b, r, e.first_bits);
                coefs.c[zigzag8[at1]] =
                    Tables::PAIR_STORES_ZERO_PAST_END && at1 > 63 ? int16_t{0} : e.value1;
                return k != 0 ? WITH_AC : DC_ONLY;
            }
            consume(b, r, total);
            coefs.c[zigzag8[at1]] = e.value1;
            coefs.c[zigzag8[at2]] =
                Tables::PAIR_STORES_ZERO_PAST_END && at2 > 63 ? int16_t{0} : e.value2;
            if (at2 >= 63) return WITH_AC;
            k = at2;
            // Most blocks end right after a pair: an end-of-block code at
            // the top of the buffer (at least 46 valid bits) ends the block
            // without waiting for another lookup.
            if (t.ends_block(b.bits)) {
                b.bits <<= t.end_bits();
                b.count -= t.end_bits();
                return WITH_AC;
            }
        } else {
            const decoded_symbol d = t.ac_slow(slow_word_of(e), b, r);
            if (Tables::DETECTS_NO_CODE && d.step == NO_CODE_STEP) return BOUNDS_FAILED;
            k += d.step;  // at most 62 + END_OF_BLOCK_STEP: zigzag8's guards
            coefs.c[zigzag8[k]] = d.value;
            if (k >= 63) return k - d.step != 0 ? WITH_AC : DC_ONLY;
        }
    }
}

// The generic path's bounds: a test at the start of every MCU (4 readable
// bytes from the byte of the last consumed bit; the scratch tail holds the
// rest of the largest MCU, Source::MCU_READ_REACH), the buffered decoder for
// each block. It never stops inside an MCU.
template <typename Source>
struct tested_per_mcu {
    static_assert(Source::MCU_READ_REACH - 4 < SCRATCH_TAIL);
    static constexpr int32_t DONE = DEC_OK;
    static constexpr int32_t STOPPED = DEC_ERR_STREAM;

    const Source& source;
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
    [[gnu::always_inline]] block_kind block(reader& r, coef_block& coefs) const {
        return decode_huffman_block(source.template component<C>(), r.buffer, coefs);
    }
};

// The tested decoder's position in a segment, for the blocks near the end.
struct checked_cursor {
    const uint8_t* segment;
    int64_t segment_start;  // offset of the segment in scratch
    int64_t capacity;       // scratch bytes the decoder may read
    size_t bit_pos;
    // False when fewer than `bytes` bytes remain from the byte of bit_pos.
    bool can_load(int64_t bytes) const {
        return segment_start + static_cast<int64_t>(bit_pos / 8) + bytes <= capacity;
    }
};

struct checked_block {
    block_kind kind;
    size_t bit_pos;
};

// The fast path's bounds. Each segment is read through the running buffer
// while its blocks start more than Source::BLOCK_REACH bytes from the end of
// the readable bytes (where no test of the source's tested decoder could
// fail), then, for the rest of the segment (the position only grows),
// through source.near_end<C>, which tests as it goes; no test comes at the
// start of an MCU. The cursor goes to the tested decoder by value and its
// position comes back, so that the reader, which holds it, never needs an
// address and its bit buffer stays in registers.
template <typename Source>
struct checked_near_end {
    static constexpr int32_t DONE = DEC_OK;
    static constexpr int32_t STOPPED = DEC_ERR_FAST_PATH;

    const Source& source;
    int64_t capacity;

    struct reader {
        bit_buffer buffer;
        checked_cursor cursor;
        int64_t unchecked_limit;
        bool near_end;
    };

    reader begin_segment(const uint8_t* segment, int64_t segment_start) const {
        reader r{{segment, segment, 0, 0},
                 {segment, segment_start, capacity, 0},
                 capacity - segment_start - Source::BLOCK_REACH,
                 false};
        // The first top-up of the segment, when its first block is far
        // enough from the end to need no tests.
        if (r.unchecked_limit >= 0) consume(r.buffer, topped_up(r.buffer), 0);
        return r;
    }

    bool begin_mcu(reader&) const { return true; }
    size_t bit_position(const reader& r) const {
        return r.near_end ? r.cursor.bit_pos : r.buffer.position();
    }

    template <int32_t C>
    [[gnu::always_inline]] block_kind block(reader& r, coef_block& coefs) const {
        if (!r.near_end) {
            // The byte of the position lies at or before `next`.
            if (r.buffer.next - r.buffer.segment <= r.unchecked_limit) {
                return decode_huffman_block(source.template component<C>(), r.buffer, coefs);
            }
            r.near_end = true;
            r.cursor.bit_pos = r.buffer.position();
        }
        const checked_block b = source.template near_end<C>(r.cursor, coefs);
        r.cursor.bit_pos = b.bit_pos;
        return b.kind;
    }
};

}  // namespace mjframe
