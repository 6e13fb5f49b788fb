/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * One container packet to one picture, for every front end (the tool, the
 * Python module, the GStreamer element): a packet is one JPEG frame, or the
 * two fields of an interlaced frame that capture cards store in one AVI
 * chunk, MP4 sample or Matroska block. Fields are two JPEG images of one
 * size whose height is half the track's frame height; they are woven into
 * one picture of the frame's size, lines alternating and chroma rows
 * alternating per field.
 *
 * Field order is FFmpeg's: the first image of the packet gives the odd
 * lines (1, 3, ...), the second the even lines (0, 2, ...), whatever the
 * polarity byte of an AVI1 mark says.
 *
 * Callable from C (the element is C). Built on the library's public entry
 * points and its face for consumers (api/inspect.h); never part of
 * libmjframe.
 */
#ifndef MJFRAME_FIELDS_H
#define MJFRAME_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "api/inspect.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct packet_inspection {
    /* The picture the packet gives: for two fields, the woven frame's
     * geometry (height and aligned height twice a field's, buffer_size
     * twice a field's buffer) with the first field's sampling, path and
     * reason; otherwise inspect_frame's answer for the packet. A pair whose
     * second image is refused or differs from the first is refused whole,
     * with the reason naming the second field, and so is an image of half
     * the frame's height without a second one after it. */
    frame_inspection picture;
    int32_t fields; /* 1, or 2 for a pair of fields */
    /* fields == 2: where the two images lie in the packet. */
    size_t field_offset[2];
    size_t field_size[2];
    int32_t field_buffer_size; /* decode_frame's buffer for one field */
} packet_inspection;

/* Inspects a packet of a track whose frames are `frame_height` lines high
 * (the container's own height; 0 where there is none, as for a bare JPEG
 * stream, which then reads as one frame). */
void packet_inspect(size_t data_size, const uint8_t *data, int32_t frame_height,
                    packet_inspection *out);

/* Decodes a packet that packet_inspect() passed into `dst` of
 * look->picture.buffer_size bytes. Returns decode_frame's code; for a pair,
 * the first failing field's, whose index (0 or 1) goes to *failed_field
 * when that is not NULL (-1 otherwise). A pair needs one field's buffer of
 * working memory: DEC_ERR_MEMORY when it cannot be had. */
int32_t packet_decode(size_t data_size, const uint8_t *data, const packet_inspection *look,
                      uint8_t *dst, int32_t *failed_field);

/* Why packet_decode() returned `result`, in the words of
 * explain_decode_result(), the field named for a pair. */
void packet_explain(size_t data_size, const uint8_t *data, const packet_inspection *look,
                    int32_t result, int32_t failed_field, char *text, size_t capacity);

/* Bytes of the first JPEG image in data, through its end of image (the
 * first EOI after a scan's entropy-coded data); 0 when none ends there. */
size_t jpeg_image_size(size_t data_size, const uint8_t *data);

#ifdef __cplusplus
}
#endif

#endif /* MJFRAME_FIELDS_H */
