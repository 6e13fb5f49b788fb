// SPDX-License-Identifier: BSD-2-Clause
// Plain records shared by the decoding stages. Layouts are fixed: the table
// comparison that chooses the decoding path compares whole sets byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mjframe.h"

#if MJFRAME_USE_SSE2
#include <emmintrin.h>
#endif

namespace mjframe {

enum sampling : int32_t {
    SAMPLING_420 = 0,
    SAMPLING_422 = 1,
    SAMPLING_UNSUPPORTED = 2,
};

// How the blocks of an MCU lie beside its luma blocks; each is an instance
// of the MCU walk of its own.
enum mcu_layout : int32_t {
    // One block per chroma component (4:2:0, 4:2:2), or two one above the
    // other (stacked_chroma): luma blocks 2 wide.
    MCU_SUBSAMPLED = 0,
    // 4:4:4: each chroma component has as many blocks as luma, in the same
    // places; each block is reduced to 4 x 4 samples.
    MCU_FULL_CHROMA = 1,
    // One component: one luma block per MCU, no chroma (the planes are 128).
    MCU_GREY = 2,
};

// Parsed header record.
struct frame_info {
    std::array<int32_t, 3> comp_width;
    std::array<int32_t, 3> comp_height;
    int32_t sampling_mode;
    int32_t entropy_start;
    int32_t restart_interval;
    std::array<int32_t, 3> h_factor;
    std::array<int32_t, 3> v_factor;
    int32_t mcu_count;
    int32_t luma_blocks_per_mcu;
    // Each chroma component has two blocks per MCU, one above the other
    // (4:2:2 as FFmpeg writes it: luma 2x2, chroma 1x2, in a 4:2:0 MCU);
    // false for one block each.
    bool stacked_chroma;
    // The tables each component names: Tq of SOF0 component k, and Td and
    // Ta of the first scan's entry k (scan component k is frame component
    // k). scan_components is that scan's Ns, 0 when no scan header was read.
    int32_t scan_components;
    std::array<int32_t, 3> quant_selector;
    std::array<int32_t, 3> dc_selector;
    std::array<int32_t, 3> ac_selector;
    // The MCU's layout and how many luma blocks wide it is (its luma blocks
    // are luma_blocks_per_mcu / luma_block_columns high). MCUs are 8 luma
    // columns wide per block column, so one of a single block column may
    // end 8 columns before the plane's width rounded to 16.
    mcu_layout layout;
    int32_t luma_block_columns;
};

// The table selectors of Y, Cb and Cr that every usual encoder writes: luma
// on the first tables, both chroma components on the second.
inline constexpr std::array<int32_t, 3> USUAL_SELECTORS{0, 1, 1};

// 64 quantiser values in the zigzag order of the DQT segment.
struct quant_table {
    std::array<uint16_t, 64> values;
};

// The four quantisation table slots of T.81 (Tq 0 to 3), by Tq.
using quant_slots = std::array<quant_table, 4>;

// Decoding table of one Huffman table, laid out for 16-lane matching: codes
// left-aligned beside masks covering their length; short codes (1..8 bits)
// as bytes, long codes (9..16 bits) as 16-bit words.
struct alignas(16) huff_table {
    std::array<uint8_t, 256> symbols;
    std::array<uint8_t, 256> code_lengths;
    std::array<uint16_t, 256> long_codes;
    std::array<uint16_t, 256> long_masks;
    std::array<uint8_t, 256> short_codes;
    std::array<uint8_t, 256> short_masks;
    int32_t long_count;
    int32_t short_count;
    int32_t long_lanes;
    int32_t short_lanes;
    int32_t symbol_count;
    std::array<uint8_t, 12> reserved;
};
static_assert(sizeof(huff_table) == 2080);
static_assert(offsetof(huff_table, symbols) == 0);
static_assert(offsetof(huff_table, code_lengths) == 256);
static_assert(offsetof(huff_table, long_codes) == 512);
static_assert(offsetof(huff_table, long_masks) == 1024);
static_assert(offsetof(huff_table, short_codes) == 1536);
static_assert(offsetof(huff_table, short_masks) == 1792);
static_assert(offsetof(huff_table, long_count) == 2048);
static_assert(offsetof(huff_table, short_count) == 2052);
static_assert(offsetof(huff_table, long_lanes) == 2056);
static_assert(offsetof(huff_table, short_lanes) == 2060);
static_assert(offsetof(huff_table, symbol_count) == 2064);
static_assert(offsetof(huff_table, reserved) == 2068);

// Slot index = Th + 2 * Tc.
enum huff_slot : int32_t { SLOT_DC0 = 0, SLOT_DC1 = 1, SLOT_AC0 = 2, SLOT_AC1 = 3 };

struct alignas(16) huff_table_set {
    std::array<huff_table, 4> slots;
};
static_assert(sizeof(huff_table_set) == 8320);

// One Huffman table in T.81 form (BITS and HUFFVAL); passed by value.
// vals[i] is read only for bits[i] bytes.
struct huff_bits_vals {
    std::array<uint8_t, 16> bits;
    std::array<const uint8_t*, 16> vals;
};

// 64 coefficients in natural (row-major) order.
struct alignas(16) coef_block {
    std::array<int16_t, 64> c;
};

// Eight aligned 16-byte stores: a 128-byte memset may compile to a string
// instruction whose start-up cost dominates at this size.
[[gnu::always_inline]] inline void clear_block(coef_block& block) {
#if MJFRAME_USE_SSE2
    for (int i = 0; i < 64; i += 8) {
        _mm_store_si128(reinterpret_cast<__m128i*>(&block.c[i]), _mm_setzero_si128());
    }
#else
    block.c.fill(0);
#endif
}

// 64 dequantisation multipliers in natural order, quantiser times AAN
// factor with 2 fraction bits.
struct alignas(16) scaled_quant_table {
    std::array<int16_t, 64> m;
};

// The multipliers of two blocks reconstructed together: row r of block A's
// table, then row r of block B's, so that one 32-byte load gives both rows.
struct alignas(32) paired_quant_table {
    std::array<int16_t, 128> m;
};

inline paired_quant_table pair_tables(const scaled_quant_table& a, const scaled_quant_table& b) {
    paired_quant_table p{};
    for (size_t r = 0; r < 8; ++r) {
        for (size_t c = 0; c < 8; ++c) {
            p.m[16 * r + c] = a.m[8 * r + c];
            p.m[16 * r + 8 + c] = b.m[8 * r + c];
        }
    }
    return p;
}

// Byte view of a record, for the checked fill and copy and for comparisons.
template <typename T>
inline uint8_t* bytes_of(T& record) {
    return reinterpret_cast<uint8_t*>(&record);
}
template <typename T>
inline const uint8_t* bytes_of(const T& record) {
    return reinterpret_cast<const uint8_t*>(&record);
}

// EXTEND of T.81 F.2.2.1 for an s-bit field v, 1 <= s <= 15; s = 0 (with v
// 0) gives 0. Without a branch: v < 2^(s-1) subtracts 2^s - 1.
constexpr int16_t extend_value(uint32_t v, int32_t s) {
    const uint32_t span = (1u << s) - 1;
    return static_cast<int16_t>(static_cast<int32_t>(v) -
                                static_cast<int32_t>(v < ((span + 1) >> 1) ? span : 0));
}

}  // namespace mjframe
