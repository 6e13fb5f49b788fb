// SPDX-License-Identifier: BSD-2-Clause
// The one MCU walk of both decoders (and of the reference decoders in the
// tests): segments and their restarts, the DC predictors, where each block
// of an MCU lands in the planes, and the inverse DCT of each block. What a
// path does differently, its symbol decoding and its bounds tests, comes
// from a block-decoder policy:
//
//   struct policy {
//       static constexpr int32_t DONE = ..., STOPPED = ...;  // results
//       reader begin_segment(const uint8_t* segment, int64_t segment_start);
//       bool begin_mcu(reader& r);  // false: a bounds test stopped the frame
//       size_t bit_position(const reader& r);  // bits consumed in the segment
//       template <int32_t C>        // 0 luma, 1 Cb, 2 Cr
//       block_kind block(reader& r, coef_block& coefs);
//   };
//
// The reader is a plain local of the walk that no policy takes the address
// of, so that its bit buffer stays in registers; a policy's block decoder is
// inlined into the walk, one instance per component, and the walk is one
// instance per kernel set and chroma layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/types.h"
#include "idct/aan16.h"
#include "idct/dc_only.h"
#include "walk/mcu_job.h"

namespace mjframe {

// DC_ONLY: no AC coefficient was stored, so the block is one sample value.
// WITH_AC may also be a block whose AC coefficients are all 0; the full
// inverse DCT gives the same bytes for it.
// BOUNDS_FAILED: the block decoder stopped the frame (a bounds test, or on
// the generic path a code that no table holds).
enum block_kind { BOUNDS_FAILED, DC_ONLY, WITH_AC };

// The block's DC difference onto its component's predictor; the block then
// holds the DC value.
[[gnu::always_inline]] inline void apply_predictor(int32_t& predictor, coef_block& coefs) {
    predictor = static_cast<int16_t>(predictor + coefs.c[0]);
    coefs.c[0] = static_cast<int16_t>(predictor);
}

// One decoded block into its plane. After a block with AC coefficients the
// block is cleared again; a DC-only block leaves nothing but coefficient 0
// behind (and zeros), which every block writes.
template <typename Kernels>
[[gnu::always_inline]] inline void put_luma(block_kind kind, const scaled_quant_table& quant, coef_block& coefs,
                     uint8_t* plane, int32_t offset, int32_t stride) {
    if (kind == DC_ONLY) {
        idct_put_luma_dc_only(quant, coefs.c[0], plane, offset, stride);
    } else {
        Kernels::luma(quant, coefs, plane, offset, stride);
        clear_block(coefs);
    }
}

template <typename Kernels>
[[gnu::always_inline]] inline void put_chroma(block_kind kind, const scaled_quant_table& quant, coef_block& coefs,
                       uint8_t* plane, int32_t offset, int32_t stride, int32_t all_rows) {
    if (kind == DC_ONLY) {
        idct_put_chroma_dc_only(quant, coefs.c[0], plane, offset, stride, all_rows);
    } else {
        Kernels::chroma(quant, coefs, plane, offset, stride, all_rows);
        clear_block(coefs);
    }
}

// Two luma blocks side by side: one pair call when both have AC
// coefficients.
template <typename Kernels>
[[gnu::always_inline]] inline void put_luma_pair(block_kind a, block_kind b, const scaled_quant_table& quant,
                          std::array<coef_block, 2>& coefs, uint8_t* plane, int32_t offset,
                          int32_t stride) {
    if (a == WITH_AC && b == WITH_AC) {
        Kernels::luma_pair(quant, coefs[0], coefs[1], plane, offset, stride);
        clear_block(coefs[0]);
        clear_block(coefs[1]);
        return;
    }
    put_luma<Kernels>(a, quant, coefs[0], plane, offset, stride);
    put_luma<Kernels>(b, quant, coefs[1], plane, offset + 8, stride);
}

// Two chroma blocks, A into plane_a and B into plane_b at the same offset,
// each with its own multipliers (`paired` holds both): one pair call when
// both have AC coefficients. Cb beside Cr, or the top and bottom blocks of
// one component (plane_b then lies 4 rows below plane_a).
template <typename Kernels>
[[gnu::always_inline]] inline void put_chroma_pair(block_kind a, block_kind b, const scaled_quant_table& quant_a,
                            const scaled_quant_table& quant_b, const paired_quant_table& paired,
                            std::array<coef_block, 2>& coefs, uint8_t* plane_a, uint8_t* plane_b,
                            int32_t offset, int32_t stride, int32_t all_rows) {
    if (a == WITH_AC && b == WITH_AC) {
        Kernels::chroma_pair(quant_a, quant_b, paired, coefs[0], coefs[1], plane_a, plane_b,
                             offset, stride, all_rows);
        clear_block(coefs[0]);
        clear_block(coefs[1]);
        return;
    }
    put_chroma<Kernels>(a, quant_a, coefs[0], plane_a, offset, stride, all_rows);
    put_chroma<Kernels>(b, quant_b, coefs[1], plane_b, offset, stride, all_rows);
}

// 4:4:4 chroma: a block reduced to 4 x 4, alone or two at once (each with
// its own plane, which may be one plane at two places).
template <typename Kernels>
[[gnu::always_inline]] inline void put_chroma_quarter(block_kind kind, const scaled_quant_table& quant,
                               coef_block& coefs, uint8_t* plane, int32_t offset,
                               int32_t stride) {
    if (kind == DC_ONLY) {
        idct_put_chroma_quarter_dc_only(quant, coefs.c[0], plane, offset, stride);
    } else {
        Kernels::chroma_quarter(quant, coefs, plane, offset, stride);
        clear_block(coefs);
    }
}

template <typename Kernels>
[[gnu::always_inline]] inline void put_chroma_quarter_pair(block_kind a, block_kind b, const scaled_quant_table& quant_a,
                                    const scaled_quant_table& quant_b,
                                    const paired_quant_table& paired,
                                    std::array<coef_block, 2>& coefs, uint8_t* plane_a,
                                    uint8_t* plane_b, int32_t offset, int32_t stride) {
    if (a == WITH_AC && b == WITH_AC) {
        Kernels::chroma_quarter_pair(quant_a, quant_b, paired, coefs[0], coefs[1], plane_a,
                                     plane_b, offset, stride);
        clear_block(coefs[0]);
        clear_block(coefs[1]);
        return;
    }
    put_chroma_quarter<Kernels>(a, quant_a, coefs[0], plane_a, offset, stride);
    put_chroma_quarter<Kernels>(b, quant_b, coefs[1], plane_b, offset, stride);
}

// The columns an MCU row leaves of its plane rows (8-column MCUs, an odd
// count: 8 luma columns, 4 chroma) repeat the last decoded column, so that
// every byte of the planes is written. `offset`: the first such byte of the
// MCU row's top row.
inline void pad_columns(uint8_t* plane, int32_t offset, int32_t stride, int32_t rows,
                        int32_t columns) {
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* at = plane + static_cast<ptrdiff_t>(offset) + static_cast<ptrdiff_t>(r) * stride;
        std::memset(at, at[-1], static_cast<size_t>(columns));
    }
}

// Decodes the two blocks of a pair, of components CA then CB, each onto its
// predictor (one predictor twice for two blocks of one component). The
// result: how many blocks were decoded before a bounds test stopped the
// frame, 2 when none did.
template <int32_t CA, int32_t CB, typename Policy>
[[gnu::always_inline]] inline int32_t decode_pair(Policy& policy, typename Policy::reader& reader,
                                                  int32_t& predictor_a, int32_t& predictor_b,
                                                  std::array<coef_block, 2>& coefs,
                                                  block_kind& a, block_kind& b) {
    a = policy.template block<CA>(reader, coefs[0]);
    if (a == BOUNDS_FAILED) return 0;
    apply_predictor(predictor_a, coefs[0]);
    b = policy.template block<CB>(reader, coefs[1]);
    if (b == BOUNDS_FAILED) return 1;
    apply_predictor(predictor_b, coefs[1]);
    return 2;
}

// Prefetch of `rows` rows of a plane from `offset` on, before the walk
// writes them. A read prefetch: x86-64's baseline has no write prefetch, and
// GCC drops a write hint there. The MCUs near the end of the picture
// prefetch past their plane, so the address is formed as an integer and
// never as a pointer outside the plane; a prefetch does not fault.
// Always inlined: as a call of its own, GCC's interprocedural analysis finds
// the helper free of effects and deletes every call to it.
[[gnu::always_inline]] inline void prefetch_rows(uint8_t* plane, int32_t offset, int32_t stride,
                                                 int32_t rows) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(plane) + static_cast<uint32_t>(offset);
    for (int32_t r = 0; r < rows; ++r) {
        __builtin_prefetch(reinterpret_cast<const void*>(at + static_cast<uintptr_t>(r) *
                                                                  static_cast<uint32_t>(stride)),
                           0);
    }
}

// How far ahead, in MCUs, the walk prefetches the lines it will write, and
// how often (a power of two): every 4 MCUs, one 64-byte luma line per row
// and half a chroma line. 4 and 8 MCUs ahead measured the same on 1080p.
inline constexpr int32_t PREFETCH_AHEAD = 4;
inline constexpr int32_t PREFETCH_EVERY = 4;
static_assert((PREFETCH_EVERY & (PREFETCH_EVERY - 1)) == 0);

// The walk with one kernel set. Blocks are decoded in pairs (luma blocks 0
// and 1, 2 and 3, then Cb and Cr, or with stacked chroma Cb's two blocks and
// Cr's two) so that a wide kernel can take two at once, and each pair is
// reconstructed one pair late: after the next pair is decoded. The loop is
// bound by the latency of the bit chain, and the inverse DCT of the pair
// before then runs beside it instead of after it. Each pair of an MCU has a
// buffer of its own, so that no index is computed; the MCU's last pair
// waits across the MCU boundary (and across restarts) for the next MCU's
// first one. When a block stops the frame, the waiting pair and the first
// block of the failed pair still go into the planes: what was decoded
// before a failure stays written. Layout and Stacked: the block layout (an
// instance of its own each, so that the usual layouts keep the loop they
// had).
template <typename Kernels, mcu_layout Layout, bool Stacked, typename Policy>
[[gnu::always_inline]] inline int32_t walk_mcus_with(const mcu_job& job, Policy& policy) {
    static_assert(!Stacked || Layout == MCU_SUBSAMPLED);
    const std::array<scaled_quant_table, 3> quant = prepare_component_multipliers(job);
    constexpr bool HAS_CHROMA = Layout != MCU_GREY;
    // Two blocks of one component side by side or one above the other:
    // stacked chroma, and 4:4:4 of two blocks per component.
    constexpr bool SAME_COMPONENT_PAIRS = Stacked || Layout == MCU_FULL_CHROMA;
    // For the chroma pair kernels: Cb beside Cr, or each component's two
    // blocks side by side.
    const paired_quant_table chroma_pair_quant = HAS_CHROMA ? pair_tables(quant[1], quant[2])
                                                            : paired_quant_table{};
    const paired_quant_table cb_pair_quant = SAME_COMPONENT_PAIRS ? pair_tables(quant[1], quant[1])
                                                                  : paired_quant_table{};
    const paired_quant_table cr_pair_quant = SAME_COMPONENT_PAIRS ? pair_tables(quant[2], quant[2])
                                                                  : paired_quant_table{};
    const int32_t width = (job.luma_width + 15) / 16 * 16;
    const int32_t chroma_stride = width / 2;
    // Two chroma blocks per component lie beside the 16 luma rows of four
    // luma blocks.
    const int32_t blocks = Stacked ? 4 : Layout == MCU_GREY ? 1 : job.luma_blocks_per_mcu;
    const int32_t block_columns = Layout == MCU_SUBSAMPLED ? 2
                                  : Layout == MCU_GREY     ? 1
                                                           : job.luma_block_columns;
    const int32_t mcu_width = 8 * block_columns;
    const int32_t mcu_height = 8 * (blocks / block_columns);
    // An MCU row of 8-column MCUs may end 8 columns before the plane does.
    const int32_t mcus_per_row = (job.luma_width + mcu_width - 1) / mcu_width;
    const int32_t decoded_width = mcus_per_row * mcu_width;
    // 4:2:0 chroma blocks fill 8 rows; 4:2:2 ones, stacked or not, are
    // halved to 4.
    const int32_t all_chroma_rows = blocks == 4 && !Stacked ? 1 : 0;
    // 4:4:4 of two blocks: the second one's place after the first, in luma
    // and in chroma (beside it for 2x1, below it for 1x2).
    const int32_t second_luma = block_columns == 2 ? 8 : 8 * width;
    const int32_t second_chroma = block_columns == 2 ? 4 : 4 * chroma_stride;

    // The pair buffers, cleared once; the put helpers keep them so. The
    // MCU's last pair, the one that waits for the next MCU, is in LAST.
    std::array<std::array<coef_block, 2>, 3> pairs{};
    constexpr size_t LAST = Stacked ? 1 : 2;
    bool last_waiting = false;
    block_kind last_a = DC_ONLY;
    block_kind last_b = DC_ONLY;
    int32_t last_offset = 0;
    const auto put_last = [&]() __attribute__((always_inline)) {
        if (!last_waiting) return;
        last_waiting = false;
        std::array<coef_block, 2>& c = pairs[LAST];
        if constexpr (Layout == MCU_SUBSAMPLED && Stacked) {
            put_chroma_pair<Kernels>(last_a, last_b, quant[2], quant[2], cr_pair_quant, c,
                                     job.v_plane, job.v_plane + 4 * static_cast<ptrdiff_t>(chroma_stride),
                                     last_offset, chroma_stride, 0);
        } else if constexpr (Layout == MCU_SUBSAMPLED) {
            put_chroma_pair<Kernels>(last_a, last_b, quant[1], quant[2], chroma_pair_quant, c,
                                     job.u_plane, job.v_plane, last_offset, chroma_stride,
                                     all_chroma_rows);
        } else if constexpr (Layout == MCU_FULL_CHROMA) {
            if (blocks == 1) {
                put_chroma_quarter_pair<Kernels>(last_a, last_b, quant[1], quant[2],
                                                 chroma_pair_quant, c, job.u_plane, job.v_plane,
                                                 last_offset, chroma_stride);
            } else {
                put_chroma_quarter_pair<Kernels>(last_a, last_b, quant[2], quant[2], cr_pair_quant,
                                                 c, job.v_plane, job.v_plane + second_chroma,
                                                 last_offset, chroma_stride);
            }
        }
    };
    const auto wait_last = [&](block_kind a, block_kind b, int32_t offset)
                               __attribute__((always_inline)) {
        last_waiting = true;
        last_a = a;
        last_b = b;
        last_offset = offset;
    };
    // Two luma blocks of one MCU; for 4:4:4 of 1x2 blocks the second lies
    // below the first.
    const auto put_luma_two = [&](block_kind a, block_kind b, std::array<coef_block, 2>& c,
                                  int32_t offset) __attribute__((always_inline)) {
        if (Layout == MCU_SUBSAMPLED || block_columns == 2) {
            put_luma_pair<Kernels>(a, b, quant[0], c, job.y_plane, offset, width);
        } else {
            put_luma<Kernels>(a, quant[0], c[0], job.y_plane, offset, width);
            put_luma<Kernels>(b, quant[0], c[1], job.y_plane, offset + second_luma, width);
        }
    };

    // Grey: the block of an MCU whose right neighbour (same row, same
    // segment) follows waits in pairs[0][0], so that the two go into the
    // planes as a pair; a frame stopped before the neighbour still gets it.
    std::array<coef_block, 2>& grey = pairs[0];
    bool grey_waiting = false;
    block_kind grey_waiting_kind = DC_ONLY;
    int32_t grey_waiting_offset = 0;
    const auto put_grey_waiting = [&] {
        if (grey_waiting) {
            put_luma<Kernels>(grey_waiting_kind, quant[0], grey[0], job.y_plane,
                              grey_waiting_offset, width);
        }
    };
    const auto stop = [&]() __attribute__((always_inline)) {
        if constexpr (Layout == MCU_GREY) put_grey_waiting();
        put_last();
        return Policy::STOPPED;
    };
    int32_t column = 0;  // MCU column, carried across segments
    int32_t luma_offset = 0;
    int32_t chroma_offset = 0;
    for (int32_t s = 0; s < job.segment_count; ++s) {
        const int32_t n = mcus_in_segment(job, s);
        const int64_t segment_start = job.segment_offsets[s];
        auto reader = policy.begin_segment(job.scratch + segment_start, segment_start);
        int32_t predictor[3] = {0, 0, 0};
        const size_t bit_limit = segment_bit_limit(job, s);
        for (int32_t m = 0; m < n; ++m) {
            if (!policy.begin_mcu(reader)) return stop();
            if ((column & (PREFETCH_EVERY - 1)) == 0) {
                prefetch_rows(job.y_plane, luma_offset + mcu_width * PREFETCH_AHEAD, width,
                              mcu_height);
                {
                    prefetch_rows(job.u_plane, chroma_offset + mcu_width / 2 * PREFETCH_AHEAD,
                                  chroma_stride, mcu_height / 2);
                    prefetch_rows(job.v_plane, chroma_offset + mcu_width / 2 * PREFETCH_AHEAD,
                                  chroma_stride, mcu_height / 2);
                }
            }
            if constexpr (Layout == MCU_GREY) {
                coef_block& block = grey[grey_waiting ? 1 : 0];
                const block_kind a = policy.template block<0>(reader, block);
                if (a == BOUNDS_FAILED) return stop();
                apply_predictor(predictor[0], block);
                if (grey_waiting) {
                    put_luma_pair<Kernels>(grey_waiting_kind, a, quant[0], grey, job.y_plane,
                                           grey_waiting_offset, width);
                    grey_waiting = false;
                } else if (column + 1 < mcus_per_row && m + 1 < n) {
                    grey_waiting = true;
                    grey_waiting_kind = a;
                    grey_waiting_offset = luma_offset;
                } else {
                    put_luma<Kernels>(a, quant[0], grey[0], job.y_plane, luma_offset, width);
                }
                // Neutral chroma, MCU by MCU: what is written stays in
                // proportion to what was decoded, whatever size the frame
                // claims.
                fill_rows(job.u_plane, chroma_offset, chroma_stride, 4, 4, NEUTRAL_CHROMA);
                fill_rows(job.v_plane, chroma_offset, chroma_stride, 4, 4, NEUTRAL_CHROMA);
            } else if constexpr (Layout == MCU_FULL_CHROMA) {
                if (blocks == 1) {
                    // Y alone in pairs[0][0], then Cb and Cr in pairs[2].
                    const block_kind y = policy.template block<0>(reader, pairs[0][0]);
                    if (y == BOUNDS_FAILED) return stop();
                    apply_predictor(predictor[0], pairs[0][0]);
                    put_last();
                    block_kind cb;
                    block_kind cr;
                    const int32_t got = decode_pair<1, 2>(policy, reader, predictor[1],
                                                          predictor[2], pairs[2], cb, cr);
                    put_luma<Kernels>(y, quant[0], pairs[0][0], job.y_plane, luma_offset, width);
                    if (got < 2) {
                        if (got == 1) {
                            put_chroma_quarter<Kernels>(cb, quant[1], pairs[2][0], job.u_plane,
                                                        chroma_offset, chroma_stride);
                        }
                        return Policy::STOPPED;
                    }
                    wait_last(cb, cr, chroma_offset);
                } else {
                    // Y, Cb and Cr pairs in pairs[0], [1] and [2].
                    block_kind a;
                    block_kind b;
                    int32_t got = decode_pair<0, 0>(policy, reader, predictor[0], predictor[0],
                                                    pairs[0], a, b);
                    put_last();
                    if (got < 2) {
                        if (got == 1) {
                            put_luma<Kernels>(a, quant[0], pairs[0][0], job.y_plane, luma_offset,
                                              width);
                        }
                        return Policy::STOPPED;
                    }
                    block_kind cb_a;
                    block_kind cb_b;
                    got = decode_pair<1, 1>(policy, reader, predictor[1], predictor[1], pairs[1],
                                            cb_a, cb_b);
                    put_luma_two(a, b, pairs[0], luma_offset);
                    if (got < 2) {
                        if (got == 1) {
                            put_chroma_quarter<Kernels>(cb_a, quant[1], pairs[1][0], job.u_plane,
                                                        chroma_offset, chroma_stride);
                        }
                        return Policy::STOPPED;
                    }
                    block_kind cr_a;
                    block_kind cr_b;
                    got = decode_pair<2, 2>(policy, reader, predictor[2], predictor[2], pairs[2],
                                            cr_a, cr_b);
                    put_chroma_quarter_pair<Kernels>(cb_a, cb_b, quant[1], quant[1],
                                                     cb_pair_quant, pairs[1], job.u_plane,
                                                     job.u_plane + second_chroma, chroma_offset,
                                                     chroma_stride);
                    if (got < 2) {
                        if (got == 1) {
                            put_chroma_quarter<Kernels>(cr_a, quant[2], pairs[2][0], job.v_plane,
                                                        chroma_offset, chroma_stride);
                        }
                        return Policy::STOPPED;
                    }
                    wait_last(cr_a, cr_b, chroma_offset);
                }
            } else {
                // Luma pairs: the left and right blocks of a row of two, the
                // upper in pairs[0], the lower in pairs[1].
                block_kind a0;
                block_kind b0;
                int32_t got = decode_pair<0, 0>(policy, reader, predictor[0], predictor[0],
                                                pairs[0], a0, b0);
                put_last();
                if (got < 2) {
                    if (got == 1) {
                        put_luma<Kernels>(a0, quant[0], pairs[0][0], job.y_plane, luma_offset,
                                          width);
                    }
                    return Policy::STOPPED;
                }
                // The luma pair that waits for the chroma pair.
                std::array<coef_block, 2>* luma_waiting = &pairs[0];
                block_kind luma_a = a0;
                block_kind luma_b = b0;
                int32_t luma_at = luma_offset;
                if (blocks == 4) {
                    const int32_t lower = luma_offset + 8 * width;
                    got = decode_pair<0, 0>(policy, reader, predictor[0], predictor[0], pairs[1],
                                            luma_a, luma_b);
                    put_luma_pair<Kernels>(a0, b0, quant[0], pairs[0], job.y_plane, luma_offset,
                                           width);
                    if (got < 2) {
                        if (got == 1) {
                            put_luma<Kernels>(luma_a, quant[0], pairs[1][0], job.y_plane, lower,
                                              width);
                        }
                        return Policy::STOPPED;
                    }
                    luma_waiting = &pairs[1];
                    luma_at = lower;
                }
                if constexpr (Stacked) {
                    // Cb top and bottom in pairs[2], Cr's in pairs[1] (free
                    // once the lower luma pair is written).
                    block_kind cb_a;
                    block_kind cb_b;
                    got = decode_pair<1, 1>(policy, reader, predictor[1], predictor[1], pairs[2],
                                            cb_a, cb_b);
                    put_luma_pair<Kernels>(luma_a, luma_b, quant[0], pairs[1], job.y_plane,
                                           luma_at, width);
                    if (got < 2) {
                        if (got == 1) {
                            put_chroma<Kernels>(cb_a, quant[1], pairs[2][0], job.u_plane,
                                                chroma_offset, chroma_stride, 0);
                        }
                        return Policy::STOPPED;
                    }
                    block_kind cr_a;
                    block_kind cr_b;
                    got = decode_pair<2, 2>(policy, reader, predictor[2], predictor[2], pairs[1],
                                            cr_a, cr_b);
                    put_chroma_pair<Kernels>(cb_a, cb_b, quant[1], quant[1], cb_pair_quant,
                                             pairs[2], job.u_plane,
                                             job.u_plane + 4 * static_cast<ptrdiff_t>(chroma_stride),
                                             chroma_offset, chroma_stride, 0);
                    if (got < 2) {
                        if (got == 1) {
                            put_chroma<Kernels>(cr_a, quant[2], pairs[1][0], job.v_plane,
                                                chroma_offset, chroma_stride, 0);
                        }
                        return Policy::STOPPED;
                    }
                    wait_last(cr_a, cr_b, chroma_offset);
                } else {
                    block_kind cb;
                    block_kind cr;
                    got = decode_pair<1, 2>(policy, reader, predictor[1], predictor[2], pairs[2],
                                            cb, cr);
                    put_luma_pair<Kernels>(luma_a, luma_b, quant[0], *luma_waiting, job.y_plane,
                                           luma_at, width);
                    if (got < 2) {
                        if (got == 1) {
                            put_chroma<Kernels>(cb, quant[1], pairs[2][0], job.u_plane,
                                                chroma_offset, chroma_stride, all_chroma_rows);
                        }
                        return Policy::STOPPED;
                    }
                    wait_last(cb, cr, chroma_offset);
                }
            }
            // The MCU is decoded; one that ran past its segment's data fails
            // the frame (the bounds tests only keep reads inside the buffer).
            if (policy.bit_position(reader) > bit_limit) return stop();
            luma_offset += mcu_width;
            chroma_offset += mcu_width / 2;
            if (++column == mcus_per_row) {
                column = 0;
                if constexpr (Layout != MCU_SUBSAMPLED) {
                    if (decoded_width != width) {
                        // The padding repeats the row's last written column.
                        put_last();
                        const int32_t pad = width - decoded_width;
                        pad_columns(job.y_plane, luma_offset, width, mcu_height, pad);
                        pad_columns(job.u_plane, chroma_offset, chroma_stride, mcu_height / 2,
                                    pad / 2);
                        pad_columns(job.v_plane, chroma_offset, chroma_stride, mcu_height / 2,
                                    pad / 2);
                    }
                }
                // Down to the next MCU row: mcu_height luma rows, half as
                // many chroma rows, from the row's start.
                luma_offset += mcu_height * width - decoded_width;
                chroma_offset += mcu_height / 2 * chroma_stride - decoded_width / 2;
            }
        }
    }
    put_last();
    return Policy::DONE;
}

// 4:4:4 and grey each in a function of its own: inlined beside the usual
// layouts' instances, they made the function so large that the generic path
// ran 13 to 16% slower on 4:2:0 and 4:2:2 (1080p optimised frames, bench).
template <typename Kernels, mcu_layout Layout, typename Policy>
[[gnu::noinline]] int32_t walk_mcus_apart(const mcu_job& job, Policy policy) {
    return walk_mcus_with<Kernels, Layout, false>(job, policy);
}

// The walk with the kernel set and block layout the job names.
template <typename Kernels, typename Policy>
[[gnu::always_inline]] inline int32_t walk_mcus_layout(const mcu_job& job, Policy& policy) {
    switch (job.layout) {
        case MCU_FULL_CHROMA: return walk_mcus_apart<Kernels, MCU_FULL_CHROMA>(job, policy);
        case MCU_GREY: return walk_mcus_apart<Kernels, MCU_GREY>(job, policy);
        case MCU_SUBSAMPLED: break;
    }
    // Stacked chroma needs the 16 luma rows of four luma blocks beside it.
    const bool stacked = job.stacked_chroma && job.luma_blocks_per_mcu == 4;
    return stacked ? walk_mcus_with<Kernels, MCU_SUBSAMPLED, true>(job, policy)
                   : walk_mcus_with<Kernels, MCU_SUBSAMPLED, false>(job, policy);
}

template <typename Policy>
[[gnu::always_inline]] inline int32_t walk_mcus(const mcu_job& job, Policy& policy) {
#if MJFRAME_USE_AVX2
    if (job.tier == TIER_AVX2) return walk_mcus_layout<avx2_kernels>(job, policy);
#endif
    return walk_mcus_layout<baseline_kernels>(job, policy);
}

}  // namespace mjframe
