/* SPDX-License-Identifier: BSD-2-Clause */
/* Compiled as C11 and linked against the shared library; the helpers are
 * header-only, so they need nothing from it. */
#include <mjframe.h>
#include <mjframe_helpers.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const uint8_t empty[1] = {0};
    int32_t size = -1, h = -1, w = -1, r1 = -1, r2 = -1, mode = -1;
    int32_t rc = get_frame_properties(0, empty, &size, &h, &w, &r1, &r2, &mode);
    if (rc != DEC_ERR_STREAM || size != -1) {
        printf("unexpected result %d\n", (int)rc);
        return 1;
    }
    rc = decode_frame(0, empty, 0u, NULL);
    if (rc != DEC_ERR_STREAM) return 1;
    if (mjframe_aligned_width(1) != 16 || mjframe_aligned_width(32) != 32 ||
        mjframe_aligned_height(17, 0) != 32 || mjframe_aligned_height(17, 1) != 24) {
        printf("unexpected aligned geometry\n");
        return 1;
    }
    return strcmp(mjframe_result_name(DEC_ERR_FAST_PATH), "DEC_ERR_FAST_PATH") == 0 ? 0 : 1;
}
