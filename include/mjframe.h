// SPDX-License-Identifier: BSD-2-Clause
/*
 * mjframe: decoder for single Motion-JPEG frames (baseline, 8-bit; YCbCr
 * 4:2:0, 4:2:2 or 4:4:4, or grey) into planar 4:2:0 Y, U, V with limited
 * range.
 *
 * Every call stands alone: no global state, no threads, no configuration.
 * Calls on different buffers may run concurrently on any threads.
 */
#ifndef MJFRAME_H
#define MJFRAME_H

#include <stdint.h>

#include "mjframe_version.h"

#if defined(MJFRAME_BUILDING) && defined(__GNUC__)
#define MJFRAME_API __attribute__((visibility("default")))
#else
#define MJFRAME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of both entry points. Values 2 to 4 are never returned. */
enum mjframe_result {
    DEC_OK = 0,            /* success */
    DEC_ERR_SAMPLING = 1,  /* sampling is none of 4:2:0, 4:2:2, 4:4:4 and grey */
    DEC_ERR_STREAM = 5,    /* malformed, truncated or unsupported frame */
    DEC_ERR_MEMORY = 6,    /* a working buffer could not be allocated */
    DEC_ERR_FAST_PATH = 7  /* the standard-table decoder ran out of data */
};

/*
 * Parses the headers of one frame and reports its geometry.
 * On DEC_OK: *out_buffer_size receives the size in bytes of the buffer that
 * decode_frame fills (aligned_width * aligned_height * 3 / 2), *out_height the
 * luma height, *out_width the luma width (note: height before width),
 * *out_reserved1 and *out_reserved2 receive 1, *out_sampling_mode how the
 * planes' rows are rounded: 0 to 16, for MCUs 16 rows high (4:2:0, FFmpeg's
 * 4:2:2 layout: luma 2x2, chroma 1x2, and 4:4:4 sampled 1x2), 1 to 8, for
 * MCUs 8 rows high (4:2:2 as cameras write it: luma 2x1, chroma 1x1, 4:4:4
 * sampled 1x1 or 2x1, and grey). On failure no output is written.
 * Returns DEC_OK, DEC_ERR_SAMPLING or DEC_ERR_STREAM. Allocates nothing.
 */
MJFRAME_API int32_t get_frame_properties(int32_t data_size, const uint8_t *data,
                                         int32_t *out_buffer_size, int32_t *out_height,
                                         int32_t *out_width, int32_t *out_reserved1,
                                         int32_t *out_reserved2, int32_t *out_sampling_mode);

/*
 * Decodes one frame into out_frame, which must hold at least the size that
 * get_frame_properties reports for the same frame. The layout is I420: the Y
 * plane (aligned_width x aligned_height), then U and V (half width, half
 * height each), rows packed. Widths are rounded up to 16; heights to 16
 * (sampling mode 0) or 8 (sampling mode 1). 4:4:4 chroma is averaged down
 * 2x2, grey gives U and V of 128, and where 8-column MCUs end 8 columns
 * before the rounded width, those columns repeat the last decoded one: every
 * byte of the buffer is written. `reserved` is ignored.
 * Returns any result code. Before decoding starts (parse, allocation and
 * extraction failures) out_frame is untouched; a failure while decoding
 * leaves what was decoded so far.
 */
MJFRAME_API int32_t decode_frame(int32_t data_size, const uint8_t *data, uint32_t reserved,
                                 uint8_t *out_frame);

#ifdef __cplusplus
}
#endif

#endif /* MJFRAME_H */
