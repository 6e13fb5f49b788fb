/* SPDX-License-Identifier: BSD-2-Clause */
/* Compiled as C11 and linked against the shared library. */
#include <mjframe.h>
#include <stdio.h>

int main(void) {
    const uint8_t empty[1] = {0};
    int32_t size = -1, h = -1, w = -1, r1 = -1, r2 = -1, mode = -1;
    int32_t rc = get_frame_properties(0, empty, &size, &h, &w, &r1, &r2, &mode);
    if (rc != DEC_ERR_STREAM || size != -1) {
        printf("unexpected result %d\n", (int)rc);
        return 1;
    }
    rc = decode_frame(0, empty, 0u, NULL);
    return rc == DEC_ERR_STREAM ? 0 : 1;
}
