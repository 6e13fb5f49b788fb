/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * The library's face for its own consumers (the tool, the GStreamer
 * element, the Python module, the benchmark): what it says about a frame,
 * from one place, so that all of them use the same words and none of them
 * reads the parser's records: its geometry and sampling by name, the
 * decoding path and why, the restart interval, the reason in words when the
 * library refuses it, and the notes a user should hear about a frame it
 * takes.
 *
 * Callable from C. It lives in the static library mjframe_inspect, never in
 * libmjframe, which exports its two entry points only. Geometry, path and
 * restart interval are the parser's own, as decode_frame chooses them; the
 * reasons are the causes the library's checks record where they refuse. The
 * verdict stays the library's: a frame is refused exactly when
 * get_frame_properties or decode_frame says so.
 */
#ifndef MJFRAME_INSPECT_H
#define MJFRAME_INSPECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any reason with its producer settings; longer texts are cut,
 * always terminated. */
#define INSPECT_TEXT_SIZE 512

/* Notes about a frame the library takes, as bits of frame_inspection.notes. */
enum inspect_note {
    /* FFmpeg's "CS=ITU601" comment: its encoder had limited-range input. */
    INSPECT_NOTE_ITU601 = 1u << 0
};

/* The entropy decoder decode_frame takes for a frame. */
enum inspect_path {
    INSPECT_PATH_GENERIC = 0, /* the frame's own tables */
    INSPECT_PATH_FAST = 1     /* the standard tables, known at compile time */
};

/* An input in which no JPEG frame was found at all. */
#define INSPECT_NO_FRAME_TEXT "no JPEG frame found"

typedef struct frame_inspection {
    /* get_frame_properties' result; DEC_ERR_STREAM also for an empty frame
     * and one above 2 GB, which it cannot be asked about. */
    int32_t result;
    /* DEC_OK only: the library's geometry of the output. */
    int32_t width, height;
    int32_t sampling_mode;  /* as get_frame_properties reports it */
    int32_t buffer_size;
    int32_t aligned_width, aligned_height;
    const char *sampling;   /* the input's sampling by name ("4:2:0"); NULL when refused */
    int32_t path;           /* inspect_path */
    /* Why that path: "standard tables", "no tables", "own tables" or "own
     * table selectors"; NULL when refused. */
    const char *path_reason;
    int32_t restart_interval; /* MCUs per restart interval; 0: none */
    uint32_t notes;         /* inspect_note bits */
    /* Refused: the code and why, "DEC_ERR_STREAM: progressive JPEG (SOF2)
     * is not supported", and for a layout or process a producer chose, the
     * settings that make the common producers write a frame the library
     * decodes ("; to write baseline: cjpeg without -progressive, ...");
     * DEC_OK: "DEC_OK". */
    char reason[INSPECT_TEXT_SIZE];
} frame_inspection;

/* Asks get_frame_properties about the frame and fills *out. */
void inspect_frame(size_t data_size, const uint8_t *data, frame_inspection *out);

/* Why decode_frame returned `result` for this frame (it passed
 * inspect_frame): the code and, in words, what in the frame is to blame.
 * Writes at most `capacity` bytes, terminated. */
void explain_decode_result(size_t data_size, const uint8_t *data, int32_t result, char *text,
                           size_t capacity);

/* The signature of a container of frames at the start of the data (RIFF,
 * an MP4 or QuickTime box at byte 4, EBML) in the words of a refusal, "RIFF
 * (an AVI file?)"; NULL for anything else, a JPEG frame included. The
 * library takes the first frame it meets inside such data, which is seldom
 * what a caller meant: a front end that takes single frames refuses it and
 * points to its container reader. */
const char *inspect_container_signature(size_t data_size, const uint8_t *data);

/* What an input in which no JPEG frame was found is instead, in the words
 * of a refusal: "begins with a PNG signature (a PNG image?)", "begins with
 * text (\"<html>...\")", "it is empty"; an empty text for data that begins
 * with a start of image. Writes at most `capacity` bytes, terminated. */
void inspect_describe_start(size_t data_size, const uint8_t *data, char *text, size_t capacity);

/* The words of one note, the same in every front end; NULL for no note. */
const char *inspect_note_text(uint32_t note);

#ifdef __cplusplus
}
#endif

#endif /* MJFRAME_INSPECT_H */
