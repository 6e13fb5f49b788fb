/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Helpers over mjframe.h for its callers: the output geometry that
 * decode_frame writes, and the result codes by name. Header-only and static
 * inline: libmjframe still exports its two entry points and nothing else.
 */
#ifndef MJFRAME_HELPERS_H
#define MJFRAME_HELPERS_H

#include <stdint.h>

#include "mjframe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Width of the Y plane decode_frame writes for a frame of this luma width
 * (from get_frame_properties): rounded up to 16. The U and V planes are half
 * as wide. */
static inline int32_t mjframe_aligned_width(int32_t width) {
    return (width + 15) / 16 * 16;
}

/* Height of the Y plane for this luma height and sampling mode (both from
 * get_frame_properties): rounded up to 16 for mode 0 (MCUs 16 rows high), to
 * 8 for mode 1 (MCUs 8 rows high). The U and V planes are half as high. */
static inline int32_t mjframe_aligned_height(int32_t height, int32_t sampling_mode) {
    const int32_t unit = sampling_mode == 0 ? 16 : 8;
    return (height + unit - 1) / unit * unit;
}

/* The name of a result code, "DEC_ERR_STREAM"; "unknown result" for a value
 * that is none. */
static inline const char *mjframe_result_name(int32_t code) {
    switch (code) {
        case DEC_OK: return "DEC_OK";
        case DEC_ERR_SAMPLING: return "DEC_ERR_SAMPLING";
        case DEC_ERR_STREAM: return "DEC_ERR_STREAM";
        case DEC_ERR_MEMORY: return "DEC_ERR_MEMORY";
        case DEC_ERR_FAST_PATH: return "DEC_ERR_FAST_PATH";
        default: return "unknown result";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* MJFRAME_HELPERS_H */
