// The generic path's MCU loop. Symbols are read from a running bit buffer
// through per-frame tables indexed by the next 10 bits, derived from the
// lane matcher itself; symbols the tables cannot resolve go through the
// matcher. Nothing depends on where the buffer loads its bytes: every
// symbol decodes from the stream's own bits, as decode_block reads them.
#include "huffman/mcu_generic.h"

#include "huffman/bit_reader.h"
#include "idct/aan16.h"
#include "idct/coefficient_order.h"
#include "idct/dc_only.h"

namespace mjframe {

namespace {

// The last byte an MCU may read, counted from the byte its bounds test
// starts at (the byte of the last consumed bit, one before the MCU's first
// bit at most): the MCU's bits, then a load 8 bytes long from up to 63 bits
// further on. The test leaves 4 bytes of the capacity from there.
inline constexpr int64_t MCU_READ_REACH = 1 + (6 * 64 * 31 + 63) / 8 + 7;
static_assert(MCU_READ_REACH - 4 < SCRATCH_TAIL);

struct decoded_symbol {
    bit_buffer buffer;  // past the symbol, topped up
    uint32_t step;
    int16_t value;
};

// A symbol the table does not resolve: the lane matcher on the window, the
// value bits from the buffer. 31 bits at most (16-bit code, size 15), and at
// least 56 are valid in `r`; the buffer is topped up again after it. Out of
// line, and the buffer passed by value, so that the caller's buffer never
// needs an address and stays in registers.
[[gnu::noinline]] decoded_symbol decode_by_lanes(const huff_table& table, bool dc, bit_buffer b,
                                                 refilled r) {
    const int32_t e = decode_huff_symbol(table, static_cast<uint32_t>(r.bits >> 32));
    const auto length = static_cast<uint32_t>(table.code_lengths[e]);
    const int32_t symbol = table.symbols[e];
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
};

// Decodes one block into `coefs`, which is all 0 on entry but for
// coefficient 0. Returns false when the first AC symbol ended the block:
// then no AC coefficient is nonzero. (A size-0 symbol stores 0, as the
// rules do: past the current position every coefficient is still 0.)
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
            const decoded_symbol d = decode_by_lanes(*t.dc, true, b, r);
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
            const decoded_symbol d = decode_by_lanes(*t.ac, false, b, r);
            b = d.buffer;
            k += d.step;  // at most 62 + END_OF_BLOCK_STEP: zigzag8's guards
            coefs.c[*k] = d.value;
            if (k >= first + 63) return k - d.step != first;
        }
    }
}

}  // namespace

int32_t decode_mcus_generic(const mcu_job& job, const huff_table_set& set,
                            const huffman_selectors& selectors) {
    const std::array<scaled_quant_table, 3> quant = prepare_component_multipliers(job);
    const int32_t width = (job.luma_width + 15) / 16 * 16;
    const int32_t chroma_stride = width / 2;
    const int32_t mcus_per_row = width / 16;
    const int32_t blocks = job.luma_blocks_per_mcu;
    const int32_t all_chroma_rows = blocks == 4 ? 1 : 0;
    // Offsets of the luma blocks inside an MCU: left, right, then the row below.
    const int32_t block_offset[4] = {0, 8, 8 * width, 8 * width + 8};
    if (job.segment_count < 1) return DEC_OK;

    // 28 KB, built once per frame from the matcher for the tables the
    // components select (the usual frame uses all four): a DC symbol table
    // per DC table, and an AC pair table per AC table, each from an AC
    // symbol table in turn.
    std::array<symbol_table, 3> symbols;
    std::array<pair_table, 2> pairs;
    for (int32_t th = 0; th < 2; ++th) {
        const auto used = [th](const std::array<int32_t, 3>& s) {
            return (s[0] & 1) == th || (s[1] & 1) == th || (s[2] & 1) == th;
        };
        if (used(selectors.dc)) build_symbol_table(set.slots[SLOT_DC0 + th], true, symbols[th]);
        if (used(selectors.ac)) {
            build_symbol_table(set.slots[SLOT_AC0 + th], false, symbols[2]);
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
                     &pairs[ac]};
    }

    // Cleared once; after a block with AC coefficients the block is cleared
    // again, and any other block leaves nothing but coefficient 0 behind
    // (and zeros), which every block writes.
    coef_block coefs{};
    int32_t column = 0;  // MCU column of MCU g, carried across segments
    int32_t luma_offset = 0;
    int32_t chroma_offset = 0;
    for (int32_t s = 0; s < job.segment_count; ++s) {
        const int32_t n = mcus_in_segment(job, s);
        const int64_t segment_start = job.segment_offsets[s];
        const uint8_t* segment = job.scratch + segment_start;
        int32_t predictor[3] = {0, 0, 0};
        bit_buffer buffer{segment, segment, 0, 0};
        const size_t bit_limit = segment_bit_limit(job, s);
        for (int32_t m = 0; m < n; ++m) {
            // The byte holding the last consumed bit (0 before the first MCU)
            // must have 4 bytes of scratch from it.
            const size_t bit_pos = buffer.position();
            const int64_t last_byte = bit_pos == 0 ? 0 : static_cast<int64_t>((bit_pos - 1) / 8);
            if (segment_start + last_byte + 4 > job.data_size) return DEC_ERR_STREAM;
            if (bit_pos >= bit_limit) return DEC_ERR_STREAM;
            // Reads only past the test: the first top-up of a segment is here.
            consume(buffer, topped_up(buffer), 0);
            for (int32_t i = 0; i < blocks; ++i) {
                const bool has_ac = decode_block_buffered(tables[0], buffer, coefs);
                predictor[0] = static_cast<int16_t>(predictor[0] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[0]);
                const int32_t offset = luma_offset + block_offset[i];
                if (has_ac) {
                    idct_put_luma(quant[0], coefs, job.y_plane, offset, width);
                    clear_block(coefs);
                } else {
                    idct_put_luma_dc_only(quant[0], coefs.c[0], job.y_plane, offset, width);
                }
            }
            // Unrolled, so that each chroma block reads its own tables from
            // registers rather than through the component index.
#pragma GCC unroll 2
            for (int32_t c = 1; c <= 2; ++c) {
                const bool has_ac = decode_block_buffered(tables[c], buffer, coefs);
                predictor[c] = static_cast<int16_t>(predictor[c] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[c]);
                uint8_t* plane = c == 1 ? job.u_plane : job.v_plane;
                if (has_ac) {
                    idct_put_chroma(quant[c], coefs, plane, chroma_offset, chroma_stride,
                                    all_chroma_rows);
                    clear_block(coefs);
                } else {
                    idct_put_chroma_dc_only(quant[c], coefs.c[0], plane, chroma_offset,
                                            chroma_stride, all_chroma_rows);
                }
            }
            luma_offset += 16;
            chroma_offset += 8;
            if (++column == mcus_per_row) {
                // Down to the next MCU row: 4L luma rows, 2L chroma rows.
                column = 0;
                luma_offset += (4 * blocks - 1) * width;
                chroma_offset += (2 * blocks - 1) * chroma_stride;
            }
        }
    }
    return DEC_OK;
}

}  // namespace mjframe
