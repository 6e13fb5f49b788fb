// SPDX-License-Identifier: BSD-2-Clause
#include "idct/coefficient_order.h"

namespace mjframe {

void quant_to_natural(const quant_table& zigzag_table, natural_quant& natural_table) {
    for (size_t k = 0; k < 64; ++k) {
        // The table maps a zigzag index to its natural position, so this scatters: for example, k
        // = 2 lands at entry 8, row 1, column 0.
        natural_table[static_cast<size_t>(zigzag_to_natural[k])] = zigzag_table.values[k];
    }
}

void scale_quant_aan(const natural_quant& natural_table, scaled_quant_table& scaled_table) {
    for (size_t i = 0; i < 64; ++i) {
        // 255 * 31521 fits 32 bits easily; the shift is arithmetic.
        const int32_t q = static_cast<int16_t>(natural_table[i]);
        // Adding 2048, half of 1 << 12, rounds to nearest: q = 16 at entry 1 gives 363600 + 2048,
        // and the shift yields 89, where truncation would give 88.
        const int32_t product = q * aan_scale_table[i] + 2048;
        scaled_table.m[i] = static_cast<int16_t>(product >> 12);
    }
}

scaled_quant_table prepare_multipliers(const quant_table& zigzag_table) {
    natural_quant natural{};
    quant_to_natural(zigzag_table, natural);
    scaled_quant_table scaled{};
    // Scaling must follow the reordering, because aan_scale_table is indexed by natural position.
    scale_quant_aan(natural, scaled);
    return scaled;
}

}  // namespace mjframe
