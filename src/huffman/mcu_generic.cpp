#include "huffman/mcu_generic.h"

#include "huffman/bit_reader.h"
#include "idct/aan16.h"
#include "idct/coefficient_order.h"
#include "idct/dc_only.h"

namespace mjframe {

int32_t decode_mcus_generic(const mcu_job& job, const huff_table& luma_dc,
                            const huff_table& luma_ac, const huff_table& chroma_dc,
                            const huff_table& chroma_ac) {
    const scaled_quant_table luma_quant = prepare_multipliers(*job.quant0);
    const scaled_quant_table chroma_quant = prepare_multipliers(*job.quant1);
    const int32_t width = (job.luma_width + 15) / 16 * 16;
    const int32_t chroma_stride = width / 2;
    const int32_t mcus_per_row = width / 16;
    const int32_t blocks = job.luma_blocks_per_mcu;
    const int32_t all_chroma_rows = blocks == 4 ? 1 : 0;
    // Offsets of the luma blocks inside an MCU: left, right, then the row below.
    const int32_t block_offset[4] = {0, 8, 8 * width, 8 * width + 8};
    if (job.segment_count < 1) return DEC_OK;

    // 16 KB, built once per frame from the matcher.
    std::array<shortcut_table, 4> shortcuts;
    build_symbol_shortcuts(luma_dc, true, shortcuts[0]);
    build_symbol_shortcuts(luma_ac, false, shortcuts[1]);
    build_symbol_shortcuts(chroma_dc, true, shortcuts[2]);
    build_symbol_shortcuts(chroma_ac, false, shortcuts[3]);

    coef_block coefs{};
    int32_t column = 0;  // MCU column of MCU g, carried across segments
    int32_t luma_offset = 0;
    int32_t chroma_offset = 0;
    for (int32_t s = 0; s < job.segment_count; ++s) {
        const int32_t n = mcus_in_segment(job, s);
        const int64_t segment_start = job.segment_offsets[s];
        const uint8_t* segment = job.scratch + segment_start;
        int32_t predictor[3] = {0, 0, 0};
        size_t bit_pos = 0;
        for (int32_t m = 0; m < n; ++m) {
            // The byte holding the last consumed bit (0 before the first MCU)
            // must have 4 bytes of scratch from it.
            const int64_t last_byte = bit_pos == 0 ? 0 : static_cast<int64_t>((bit_pos - 1) / 8);
            if (segment_start + last_byte + 4 > job.data_size) return DEC_ERR_STREAM;
            for (int32_t i = 0; i < blocks; ++i) {
                bool has_ac = false;
                bit_pos = decode_block_with_shortcuts(luma_dc, luma_ac, shortcuts[0], shortcuts[1],
                                                      segment, bit_pos, coefs, has_ac);
                predictor[0] = static_cast<int16_t>(predictor[0] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[0]);
                const int32_t offset = luma_offset + block_offset[i];
                if (has_ac) {
                    idct_put_luma(luma_quant, coefs, job.y_plane, offset, width);
                } else {
                    idct_put_luma_dc_only(luma_quant, coefs.c[0], job.y_plane, offset, width);
                }
            }
            for (int32_t c = 1; c <= 2; ++c) {
                bool has_ac = false;
                bit_pos = decode_block_with_shortcuts(chroma_dc, chroma_ac, shortcuts[2],
                                                      shortcuts[3], segment, bit_pos, coefs, has_ac);
                predictor[c] = static_cast<int16_t>(predictor[c] + coefs.c[0]);
                coefs.c[0] = static_cast<int16_t>(predictor[c]);
                uint8_t* plane = c == 1 ? job.u_plane : job.v_plane;
                if (has_ac) {
                    idct_put_chroma(chroma_quant, coefs, plane, chroma_offset, chroma_stride,
                                    all_chroma_rows);
                } else {
                    idct_put_chroma_dc_only(chroma_quant, coefs.c[0], plane, chroma_offset,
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
