/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Decodes one Motion-JPEG frame with libmjframe and writes the picture as raw
 * I420 (the Y plane, then U, then V, rows packed).
 *
 *   decode_to_i420 frame.jpg frame.yuv
 *
 * The planes have the aligned size that the program prints; view the result
 * with, e.g., ffplay -f rawvideo -pixel_format yuv420p -video_size WxH frame.yuv
 *
 * Exit status: 0 on success, 1 on a usage or file error, 2 when the frame is
 * refused by get_frame_properties, 3 when decode_frame fails.
 */
#include <mjframe.h>
#include <mjframe_helpers.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Reads a whole file; returns NULL on failure or when it exceeds INT32_MAX. */
static uint8_t *read_file(const char *path, int32_t *size) {
    FILE *f = fopen(path, "rb");
    uint8_t *data = NULL;
    long len;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (len = ftell(f)) > 0 && len <= INT32_MAX &&
        fseek(f, 0, SEEK_SET) == 0 && (data = malloc((size_t)len)) != NULL) {
        if (fread(data, 1, (size_t)len, f) == (size_t)len) {
            *size = (int32_t)len;
        } else {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    int32_t data_size = 0, buffer_size, height, width, reserved1, reserved2, sampling;
    int32_t aligned_width, aligned_height, rc;
    uint8_t *data, *frame;
    FILE *out;
    int status = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUT.jpg OUTPUT.yuv\n", argv[0]);
        return 1;
    }
    data = read_file(argv[1], &data_size);
    if (!data) {
        fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }

    /* 1. Headers only: geometry and the size of the output buffer. */
    rc = get_frame_properties(data_size, data, &buffer_size, &height, &width, &reserved1,
                              &reserved2, &sampling);
    if (rc != DEC_OK) {
        fprintf(stderr, "%s: get_frame_properties: %s (%d)\n", argv[1], mjframe_result_name(rc),
                (int)rc);
        free(data);
        return 2;
    }
    /* The planes cover whole MCUs: the width is rounded up to 16, and the
     * height to 16 (4:2:0) or 8 (4:2:2); buffer_size is 3/2 of the Y plane. */
    aligned_width = mjframe_aligned_width(width);
    aligned_height = mjframe_aligned_height(height, sampling);
    printf("%s: %dx%d, %s input, I420 output %dx%d, %d bytes\n", argv[1], (int)width,
           (int)height, sampling == 0 ? "4:2:0" : "4:2:2", (int)aligned_width,
           (int)aligned_height, (int)buffer_size);

    /* 2. The caller owns the output buffer; decode_frame fills all of it. */
    frame = malloc((size_t)buffer_size);
    if (!frame) {
        fprintf(stderr, "out of memory\n");
        free(data);
        return 1;
    }
    rc = decode_frame(data_size, data, 0u, frame);
    if (rc != DEC_OK) {
        fprintf(stderr, "%s: decode_frame: %s (%d)\n", argv[1], mjframe_result_name(rc), (int)rc);
        status = 3;
    } else {
        /* 3. Y at offset 0, U at A, V at 5A/4, where A = aligned_width x aligned_height. */
        out = fopen(argv[2], "wb");
        if (!out || fwrite(frame, 1, (size_t)buffer_size, out) != (size_t)buffer_size) {
            fprintf(stderr, "%s: cannot write\n", argv[2]);
            status = 1;
        }
        if (out && fclose(out) != 0 && status == 0) {
            fprintf(stderr, "%s: cannot write\n", argv[2]);
            status = 1;
        }
    }
    free(frame);
    free(data);
    return status;
}
