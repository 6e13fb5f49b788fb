// The fast path's hot loop: standard Huffman tables resolved by constant
// lookups, a 64-bit window serving many symbols per load, and a bounds test
// before every DC code and every window load.
#include "fastpath/mcu_fast.h"

#include <bit>
#include <cstring>

#include "fastpath/lookup_tables.h"
#include "idct/aan16.h"
#include "idct/coefficient_order.h"
#include "idct/dc_only.h"

namespace mjframe {

namespace {

inline uint32_t load_be32(const uint8_t* p) {
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

inline uint64_t load_be64(const uint8_t* p) {
    return (static_cast<uint64_t>(load_be32(p)) << 32) | load_be32(p + 4);
}

inline int16_t extend(uint32_t v, int32_t s) {
    const auto value = static_cast<int32_t>(v);
    return static_cast<int16_t>(value < (1 << (s - 1)) ? value + 1 - (1 << s) : value);
}

struct segment_cursor {
    const uint8_t* segment;
    int64_t segment_start;  // offset of the segment in scratch
    int64_t capacity;       // scratch bytes the decoder may read
    size_t bit_pos;
};

// False when fewer than `bytes` bytes of scratch remain from the byte that
// holds bit_pos.
inline bool can_load(const segment_cursor& c, int64_t bytes) {
    return c.segment_start + static_cast<int64_t>(c.bit_pos / 8) + bytes <= c.capacity;
}

struct ac_tables {
    const std::array<ac_direct_entry, 1024>& direct;
    const std::array<ac_escape_entry, 256>& escape;
};

enum block_kind { BOUNDS_FAILED, DC_ONLY, WITH_AC };

// Decodes one block (DC difference in coefficient 0), and tells whether any
// AC coefficient was stored.
template <bool Luma>
inline block_kind decode_block_fast(segment_cursor& c, const ac_tables& tables, coef_block& coefs) {
    clear_block(coefs);

    // One 8-byte window serves the DC code and the first AC symbols. The
    // window test before the AC part needs 8 bytes from a byte at or after
    // this one, so when this test fails that one fails too.
    if (!can_load(c, 4)) return BOUNDS_FAILED;
    if (!can_load(c, 8)) return BOUNDS_FAILED;
    size_t window_start = c.bit_pos;
    const int32_t skew = static_cast<int32_t>(window_start % 8);
    uint64_t window = load_be64(c.segment + window_start / 8) << skew;
    int32_t window_bits = 64 - skew;

    // The DC code sees the 32-bit value of the four bytes at bit_pos, shifted
    // with zeros entering at the bottom.
    const uint32_t w = static_cast<uint32_t>(window >> 32) & (0xFFFFFFFFu << skew);
    int32_t code_length;
    int32_t category;
    if constexpr (Luma) {
        if (w < 0xF0000000u) {
            code_length = luma_dc_length[w >> 29];
            category = luma_dc_category[w >> 29];
        } else {
            const int32_t ones = std::countl_one(w);  // K.3 beyond 1110: m ones, then 0
            code_length = ones + 1;
            category = ones + 3;
        }
    } else {
        if (w < 0xC0000000u) {
            code_length = 2;
            category = static_cast<int32_t>(w >> 30);
        } else {
            const int32_t ones = std::countl_one(w);  // K.4 beyond 10: m ones, then 0
            code_length = ones + 1;
            category = ones + 1;
        }
    }
    category &= 15;
    if (category > 0) {
        // In 64 bits, so that the bits past w read as 0 and no shift reaches
        // the width: 31 or 32 leading ones (no code) give a code length of up
        // to 33, and the value is then taken from the zeros after w.
        const uint64_t wide = static_cast<uint64_t>(w) << 32;
        const auto v = static_cast<uint32_t>((wide << code_length) >> (64 - category));
        coefs.c[0] = extend(v, category);
    }
    // At most 33 + 15 bits: the window keeps at least 9 valid ones.
    int32_t used = code_length + category;
    window <<= used;
    c.bit_pos = window_start + static_cast<size_t>(used);
    if (!can_load(c, 8)) return BOUNDS_FAILED;

    int32_t k = 0;
    bool stored = false;
    for (;;) {
        const ac_direct_entry& e = tables.direct[window >> 54];
        const int32_t total = e.total_bits;
        int32_t bits;
        if (total != 0) {
            bits = total;
            if (used + bits <= window_bits) {
                used += bits;
                window <<= bits;
                k += 1 + e.run;
                if (k > 63) break;  // EOB (run 64), or a run past the block: nothing stored
                coefs.c[zigzag_to_natural[k]] = e.value;
                stored = true;
                if (k == 63) break;
                continue;
            }
        } else {
            const auto h = static_cast<uint32_t>(window >> 32);
            const ac_escape_entry& x = tables.escape[escape_index(h)];
            bits = x.code_length + x.size;
            if (used + bits <= window_bits) {
                used += bits;
                window <<= bits;
                k += x.run + 1;  // at most 62 + 16: the guard entries take it
                if (x.size > 0) {
                    const uint32_t v = (h << x.code_length) >> (32 - x.size);
                    coefs.c[zigzag_to_natural[k]] = extend(v, x.size);
                    stored = true;
                } else if (x.run != 15) {
                    break;  // EOB
                }
                if (k >= 63) break;
                continue;
            }
        }
        // The symbol does not lie wholly in the window: a fresh window at its
        // first bit has 57 to 64 valid bits, and no standard symbol takes
        // more than 26.
        c.bit_pos = window_start + static_cast<size_t>(used);
        if (!can_load(c, 8)) return BOUNDS_FAILED;
        window_start = c.bit_pos;
        window = load_be64(c.segment + window_start / 8) << (window_start % 8);
        window_bits = 64 - static_cast<int32_t>(window_start % 8);
        used = 0;
    }
    c.bit_pos = window_start + static_cast<size_t>(used);
    return stored ? WITH_AC : DC_ONLY;
}

}  // namespace

int32_t decode_mcus_fast(const mcu_job& job) {
    const scaled_quant_table luma_quant = prepare_multipliers(*job.quant0);
    const scaled_quant_table chroma_quant = prepare_multipliers(*job.quant1);
    const int32_t width = (job.luma_width + 15) / 16 * 16;
    const int32_t chroma_stride = width / 2;
    if (job.segment_count < 1) return 0;

    const int32_t blocks = job.luma_blocks_per_mcu;
    const int32_t all_chroma_rows = blocks == 4 ? 1 : 0;
    const int32_t block_offset[4] = {0, 8, 8 * width, 8 * width + 8};
    const ac_tables luma{luma_ac_direct, luma_ac_escape};
    const ac_tables chroma{chroma_ac_direct, chroma_ac_escape};
    coef_block coefs{};
    const int32_t mcus_per_row = width / 16;
    int32_t column = 0;
    int32_t luma_offset = 0;
    int32_t chroma_offset = 0;
    bool row_end_pending = false;
    for (int32_t s = 0; s < job.segment_count; ++s) {
        const int32_t n = mcus_in_segment(job, s);
        segment_cursor cursor{job.scratch + job.segment_offsets[s], job.segment_offsets[s],
                              job.data_size, 0};
        int32_t predictor[3] = {0, 0, 0};
        for (int32_t m = 0; m < n; ++m) {
            for (int32_t i = 0; i < blocks; ++i) {
                const block_kind kind = decode_block_fast<true>(cursor, luma, coefs);
                if (kind == BOUNDS_FAILED) return 1;
                predictor[0] = static_cast<int16_t>(predictor[0] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[0]);
                const int32_t offset = luma_offset + block_offset[i];
                if (kind == DC_ONLY) {
                    idct_put_luma_dc_only(luma_quant, coefs.c[0], job.y_plane, offset, width);
                } else {
                    idct_put_luma(luma_quant, coefs, job.y_plane, offset, width);
                }
            }
            // The right-hand blocks of the last MCU of a row end the row.
            if (++column == mcus_per_row) {
                column = 0;
                row_end_pending = true;
            }
            luma_offset += 16;
            for (int32_t c = 1; c <= 2; ++c) {
                uint8_t* plane = c == 1 ? job.u_plane : job.v_plane;
                const block_kind kind = decode_block_fast<false>(cursor, chroma, coefs);
                if (kind == BOUNDS_FAILED) return 1;
                predictor[c] = static_cast<int16_t>(predictor[c] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[c]);
                if (kind == DC_ONLY) {
                    idct_put_chroma_dc_only(chroma_quant, coefs.c[0], plane, chroma_offset,
                                            chroma_stride, all_chroma_rows);
                } else {
                    idct_put_chroma(chroma_quant, coefs, plane, chroma_offset, chroma_stride,
                                    all_chroma_rows);
                }
            }
            chroma_offset += 8;
            if (row_end_pending) {
                luma_offset += (4 * blocks - 1) * width;
                chroma_offset += (2 * blocks - 1) * chroma_stride;
                row_end_pending = false;
            }
        }
    }
    return 0;
}

}  // namespace mjframe
