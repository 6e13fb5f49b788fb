// SPDX-License-Identifier: BSD-2-Clause
// The scalar RGB row: the definition the vector kernels are checked against.
#include "convert/rgb_row.h"

namespace mjmedia {

void rgb_row_scalar(const rgb_row_source& src, int16_t* columns, uint8_t* out) {
    const int32_t cw = (src.width + 1) / 2;
    int16_t* u = columns + 1;
    int16_t* v = u + cw + 2;
    rgb_columns_scalar(src, 0, cw, u, v);
    rgb_pixels_scalar(src, 0, u, v, out);
}

}  // namespace mjmedia
