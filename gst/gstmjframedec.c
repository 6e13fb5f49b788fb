/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mjframedec: Motion-JPEG to I420 (BT.601, limited range) on GstVideoDecoder,
 * decoding through libmjframe.
 *
 * Parsed input (caps with parsed=true: avidemux, jpegparse, matroskademux)
 * is taken a buffer per frame; any other input (v4l2src, multipartdemux,
 * souphttpsrc, a plain Motion-JPEG file) is cut into frames here, SOI to EOI,
 * which also copes with frames split over buffers and junk between them;
 * each byte is walked once, and a frame is cut at max-input-size bytes (as
 * the tool's --max-input-size) and dropped, so that a stream whose frame
 * never ends costs bounded memory.
 * The library writes planes
 * padded to whole MCUs; when downstream takes both GstVideoMeta and
 * GstVideoCropMeta those planes go out as they are, with the padded size
 * and a crop; otherwise the visible picture is copied into a buffer of the
 * negotiated layout. GstVideoMeta alone is not enough: elements such as
 * y4menc accept it yet write the buffer by the caps' layout, so padded
 * planes under a visible-size meta would come out as garbage rows.
 *
 * With max-threads above 1, up to that many frames are in flight: each is
 * inspected, negotiated for and given its output buffer on the streaming
 * thread, decoded by a worker, and finished (pushed, or dropped with its
 * warning) on the streaming thread in input order, so that timestamps,
 * max-errors and renegotiation see the frames as one thread would. A change
 * of geometry first finishes every frame in flight.
 *
 * Interlaced capture stores the two fields of a frame as two JPEG images of
 * half the frame's height in one packet: where the input caps give the
 * frame's height, such a pair is one frame, woven by the helper every front
 * end shares (fields.h); input cut here keeps the two images together.
 */
#include <pthread.h>
#include <string.h>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideodecoder.h>

#include <mjframe.h>
#include <mjframe_helpers.h>

#include "api/inspect.h"
#include "fields.h"

#ifndef MJFRAME_GST_VERSION
#define MJFRAME_GST_VERSION MJFRAME_VERSION_STRING
#endif

GST_DEBUG_CATEGORY_STATIC(mjframedec_debug);
#define GST_CAT_DEFAULT mjframedec_debug

#define GST_TYPE_MJFRAME_DEC (gst_mjframe_dec_get_type())
G_DECLARE_FINAL_TYPE(GstMjframeDec, gst_mjframe_dec, GST, MJFRAME_DEC, GstVideoDecoder)

typedef enum {
    OUTPUT_COPY,      /* the visible picture in the caps' own layout */
    OUTPUT_CROP       /* GstVideoMeta + GstVideoCropMeta: padded size and a crop */
} OutputMode;

typedef enum {
    CUT_MARKER,  /* a marker (FF xx) is due */
    CUT_SEGMENT, /* inside a segment's payload, cut_skip bytes left */
    CUT_SCAN,    /* inside entropy-coded data */
    CUT_SEEK     /* between the two fields of a frame: up to the second's SOI */
} CutState;

/* Compressed bytes of one frame, as the tool's --max-input-size. */
#define DEFAULT_MAX_INPUT_SIZE (G_GUINT64_CONSTANT(256) << 20)

/* 0: one thread per core, or one when upstream is live. */
#define DEFAULT_MAX_THREADS 0u
/* Each thread holds a frame in flight, input and output: this bounds memory. */
#define MAX_THREADS 256u
/* Added latency is counted in frame durations; without a framerate, as 25/1. */
#define FALLBACK_FPS_N 25
#define FALLBACK_FPS_D 1

/* max-frame-size: max-input-size's name before the tool's picture limit
 * and this byte limit had names of their own; kept for stored pipelines. */
enum { PROP_0, PROP_MAX_INPUT_SIZE, PROP_MAX_THREADS, PROP_MAX_FRAME_SIZE };

typedef enum {
    JOB_DECODE,    /* decoded by a worker; rc is its result */
    JOB_REFUSED,   /* refused on inspection: rc and reason */
    JOB_FAILED,    /* no output buffer, or not decoded: rc and call; the
                    * reason is read from the frame as it is finished */
    JOB_OVERSIZED  /* above max-input-size, which is limit */
} JobKind;

/* A frame in flight. Its input stays mapped until it is finished; the
 * output is mapped for the worker: the padded buffer (OUTPUT_CROP), or the
 * frame's output buffer with the job's scratch to decode into (OUTPUT_COPY). */
typedef struct {
    GstVideoCodecFrame *frame;
    GstMapInfo in;
    JobKind kind;
    int32_t rc;
    int32_t failed_field; /* of a pair, when rc is not DEC_OK */
    uint32_t notes;
    const char *call;
    packet_inspection look; /* one frame, or two fields to weave */
    guint64 limit;
    OutputMode mode;
    gint aligned_width, aligned_height;
    GstBuffer *out;
    GstMapInfo om;
    GstVideoFrame vframe;
    guint8 *scratch;
    gsize scratch_size;
    gboolean done; /* under lock */
    char reason[INSPECT_TEXT_SIZE];
} Job;

struct _GstMjframeDec {
    GstVideoDecoder parent;

    GstVideoCodecState *input_state;
    OutputMode mode;

    /* Geometry of the negotiated output; a frame that differs renegotiates. */
    gint width, height, sampling;
    gint aligned_width, aligned_height;
    gsize buffer_size;

    /* Buffers of buffer_size for the zero-copy modes. */
    GstBufferPool *pool;

    /* The frames in flight, oldest at jobs[head]: a ring of `threads` jobs,
     * `count` of them taken. threads is 0 until the stream's first caps or
     * frame resolve max-threads; one thread decodes on the streaming thread
     * and needs no workers. */
    guint threads;
    Job *jobs;
    guint head, count;
    /* Workers take jobs from `queue` (capacity `threads`) under `lock`;
     * POSIX primitives, not GLib's futexes, so that ThreadSanitizer sees
     * every hand-over. No workers: frames decode on the streaming thread. */
    pthread_t *workers;
    guint n_workers;
    Job **queue;
    guint queue_head, queued;
    gboolean quit;
    pthread_mutex_t lock;
    pthread_cond_t work_cond, done_cond;

    /* The CS=ITU601 note is posted once per stream. */
    gboolean itu601_told;
    /* A frame was cut or handed over since start: an input that ends
     * without one is refused at the end, as the tool refuses it. */
    gboolean frame_cut;

    /* Frame cutting, resumed where the last input ended: bytes of the
     * frame handed to the base class so far, what the walk expects next,
     * and the segment bytes still to pass over. */
    gboolean cut_in_frame;
    /* The rest of a frame cut at max-input-size is being passed over, by
     * the same walk, to its end. */
    gboolean cut_dropping;
    gsize cut_bytes;
    CutState cut_state;
    gsize cut_skip;
    gboolean cut_skip_to_scan;
    /* The height in the image's SOF (0 before it), and whether the image
     * being cut is the second field of a pair. */
    gint cut_sof_height;
    gboolean cut_second_field;

    /* Frames above this many bytes are dropped, cut or parsed. */
    guint64 max_input_size;
    /* As set; read when a stream starts. */
    guint max_threads;
};

G_DEFINE_TYPE(GstMjframeDec, gst_mjframe_dec, GST_TYPE_VIDEO_DECODER)
GST_ELEMENT_REGISTER_DEFINE(mjframedec, "mjframedec", GST_RANK_NONE, GST_TYPE_MJFRAME_DEC)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/jpeg"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, "
                    "width = (int) [ 1, 65535 ], height = (int) [ 1, 65535 ], "
                    "framerate = (fraction) [ 0/1, MAX ], colorimetry = (string) bt601"));

static void release_pool(GstMjframeDec *self)
{
    if (self->pool) {
        gst_buffer_pool_set_active(self->pool, FALSE);
        gst_object_unref(self->pool);
        self->pool = NULL;
    }
}

static void free_window(GstMjframeDec *self);
static void discard_window(GstMjframeDec *self);
static GstFlowReturn finish_window(GstMjframeDec *self, guint keep);

static gboolean gst_mjframe_dec_start(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    self->width = self->height = 0;
    self->sampling = -1;
    self->mode = OUTPUT_COPY;
    self->itu601_told = FALSE;
    self->frame_cut = FALSE;
    return TRUE;
}

static gboolean gst_mjframe_dec_stop(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    free_window(self);
    g_clear_pointer(&self->input_state, gst_video_codec_state_unref);
    release_pool(self);
    self->width = self->height = 0;
    return TRUE;
}

static void start_window(GstMjframeDec *self);
static void update_latency(GstMjframeDec *self);

/* The input caps downstream allows: the base class copies the output's
 * fields onto image/jpeg, colorimetry among them, but the output's bt601 is
 * the element's own whatever the input says. A demuxer's JPEG colorimetry
 * (matroskademux: 1:0:0:0, full range) must not stop the link. */
static GstCaps *gst_mjframe_dec_getcaps(GstVideoDecoder *dec, GstCaps *filter)
{
    GstCaps *caps = gst_video_decoder_proxy_getcaps(dec, NULL, NULL);
    caps = gst_caps_make_writable(caps);
    for (guint i = 0; i < gst_caps_get_size(caps); i++)
        gst_structure_remove_fields(gst_caps_get_structure(caps, i), "colorimetry", "chroma-site",
                                    NULL);
    if (filter != NULL) {
        GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

static gboolean gst_mjframe_dec_set_format(GstVideoDecoder *dec, GstVideoCodecState *state)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    g_clear_pointer(&self->input_state, gst_video_codec_state_unref);
    self->input_state = gst_video_codec_state_ref(state);
    gboolean parsed = FALSE;
    if (state->caps)
        gst_structure_get_boolean(gst_caps_get_structure(state->caps, 0), "parsed", &parsed);
    gst_video_decoder_set_packetized(dec, parsed);
    self->cut_in_frame = self->cut_dropping = FALSE;
    /* New upstream caps (framerate, aspect ratio) reach the output with the
     * next frame's negotiation. */
    self->width = self->height = 0;
    /* Caps come before the first frame, and the latency follows their rate. */
    if (!self->threads)
        start_window(self);
    else
        update_latency(self);
    return TRUE;
}

static gboolean gst_mjframe_dec_decide_allocation(GstVideoDecoder *dec, GstQuery *query)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    if (!GST_VIDEO_DECODER_CLASS(gst_mjframe_dec_parent_class)->decide_allocation(dec, query))
        return FALSE;
    gboolean crop = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL) &&
                    gst_query_find_allocation_meta(query, GST_VIDEO_CROP_META_API_TYPE, NULL);
    self->mode = crop ? OUTPUT_CROP : OUTPUT_COPY;
    GST_DEBUG_OBJECT(self, "output mode %s", crop ? "padded planes with crop" : "copy");
    /* Our pool's buffer size follows the frame geometry: make it anew. */
    release_pool(self);
    return TRUE;
}

/* Sets the output caps for a frame of this geometry. */
static gboolean negotiate_for(GstMjframeDec *self, const frame_inspection *look)
{
    gint width = look->width, height = look->height, sampling = look->sampling_mode;
    gsize buffer_size = (gsize)look->buffer_size;
    GstVideoDecoder *dec = GST_VIDEO_DECODER(self);
    GstVideoCodecState *out = gst_video_decoder_set_output_state(
        dec, GST_VIDEO_FORMAT_I420, (guint)width, (guint)height, self->input_state);
    if (!out)
        return FALSE;
    gst_video_colorimetry_from_string(&out->info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
    /* JPEG places chroma between the luma samples, in both directions. */
    out->info.chroma_site = GST_VIDEO_CHROMA_SITE_JPEG;
    gst_video_codec_state_unref(out);

    self->width = width;
    self->height = height;
    self->sampling = sampling;
    /* The inspection's: a woven frame has twice a field's aligned height. */
    self->aligned_width = look->aligned_width;
    self->aligned_height = look->aligned_height;
    self->buffer_size = buffer_size;
    release_pool(self);
    GST_INFO_OBJECT(self, "%dx%d, %s, planes %dx%d", width, height,
                    sampling ? "rows rounded to 8 (MCUs 8 rows high: 4:2:2, 4:4:4, grey)"
                             : "rows rounded to 16 (MCUs 16 rows high: 4:2:0, FFmpeg's 4:2:2 "
                               "and 4:4:4)",
                    self->aligned_width, self->aligned_height);
    return gst_video_decoder_negotiate(dec);
}

static GstBuffer *acquire_padded(GstMjframeDec *self)
{
    if (!self->pool) {
        self->pool = gst_buffer_pool_new();
        GstStructure *config = gst_buffer_pool_get_config(self->pool);
        gst_buffer_pool_config_set_params(config, NULL, (guint)self->buffer_size, 2, 0);
        if (!gst_buffer_pool_set_config(self->pool, config) ||
            !gst_buffer_pool_set_active(self->pool, TRUE)) {
            release_pool(self);
            return NULL;
        }
    }
    GstBuffer *buf = NULL;
    if (gst_buffer_pool_acquire_buffer(self->pool, &buf, NULL) != GST_FLOW_OK)
        return NULL;
    return buf;
}

/* Describes the library's planes on buf: the padded size, of which the
 * crop is the visible top-left width x height. */
static void add_metas(GstMjframeDec *self, GstBuffer *buf)
{
    gsize area = (gsize)self->aligned_width * (gsize)self->aligned_height;
    gsize offset[GST_VIDEO_MAX_PLANES] = {0, area, area + area / 4, 0};
    gint stride[GST_VIDEO_MAX_PLANES] = {self->aligned_width, self->aligned_width / 2,
                                         self->aligned_width / 2, 0};
    gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                   (guint)self->aligned_width, (guint)self->aligned_height, 3,
                                   offset, stride);
    GstVideoCropMeta *meta = gst_buffer_add_video_crop_meta(buf);
    meta->x = 0;
    meta->y = 0;
    meta->width = (guint)self->width;
    meta->height = (guint)self->height;
}

/* Runs on the workers: the geometry is the job's, not the element's. */
static void copy_visible(gint aligned_width, gint aligned_height, const guint8 *planes,
                         GstVideoFrame *vframe)
{
    gsize area = (gsize)aligned_width * (gsize)aligned_height;
    const guint8 *src[3] = {planes, planes + area, planes + area + area / 4};
    gsize src_stride[3] = {(gsize)aligned_width, (gsize)aligned_width / 2,
                           (gsize)aligned_width / 2};
    for (guint p = 0; p < 3; p++) {
        guint8 *dst = GST_VIDEO_FRAME_PLANE_DATA(vframe, p);
        gint dst_stride = GST_VIDEO_FRAME_PLANE_STRIDE(vframe, p);
        gint rows = GST_VIDEO_FRAME_COMP_HEIGHT(vframe, p);
        gint bytes = GST_VIDEO_FRAME_COMP_WIDTH(vframe, p);
        for (gint r = 0; r < rows; r++)
            memcpy(dst + (gsize)r * (gsize)dst_stride, src[p] + (gsize)r * src_stride[p],
                   (gsize)bytes);
    }
}

/* Drops the frame, taking text and debug. The base class counts the error
 * against max-errors (in a row) and posts the error once they are exceeded;
 * below that it only logs, so the warning message is posted here. */
static GstFlowReturn drop_with_warning(GstMjframeDec *self, GstVideoCodecFrame *frame, int32_t rc,
                                       gchar *text, gchar *debug)
{
    GstFlowReturn ret = GST_FLOW_OK;
    if (rc == DEC_ERR_SAMPLING)
        GST_VIDEO_DECODER_ERROR(self, 1, STREAM, FORMAT, ("%s", text), ("%s", debug), ret);
    else
        GST_VIDEO_DECODER_ERROR(self, 1, STREAM, DECODE, ("%s", text), ("%s", debug), ret);
    if (ret == GST_FLOW_OK) {
        if (rc == DEC_ERR_SAMPLING)
            GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("%s", text), ("%s", debug));
        else
            GST_ELEMENT_WARNING(self, STREAM, DECODE, ("%s", text), ("%s", debug));
    }
    g_free(text);
    g_free(debug);
    gst_video_decoder_drop_frame(GST_VIDEO_DECODER(self), frame);
    return ret;
}

/* `reason`: the code and why, in the words the tool and the Python module
 * give. */
static GstFlowReturn refuse(GstMjframeDec *self, GstVideoCodecFrame *frame, int32_t rc,
                            const char *reason, const char *call)
{
    gchar *text = g_strdup_printf("%s, frame dropped: %s",
                                  rc == DEC_ERR_SAMPLING ? "Unsupported JPEG sampling"
                                                         : "Failed to decode JPEG frame",
                                  reason);
    gchar *debug = g_strdup_printf("%s refused frame %u", call, frame->system_frame_number);
    return drop_with_warning(self, frame, rc, text, debug);
}

/* A frame over max-input-size: not decoded, dropped as a refused one. When
 * cut from a stream its bytes stop at the limit and the rest are skipped. */
static GstFlowReturn refuse_oversized(GstMjframeDec *self, GstVideoCodecFrame *frame, gsize bytes,
                                      guint64 limit)
{
    gchar *text = g_strdup_printf(
        "Frame too large, dropped: %" G_GSIZE_FORMAT " bytes%s, over max-input-size (%" G_GUINT64_FORMAT
        " bytes)",
        bytes, gst_video_decoder_get_packetized(GST_VIDEO_DECODER(self)) ? "" : " without an end",
        limit);
    gchar *debug = g_strdup_printf("frame %u", frame->system_frame_number);
    return drop_with_warning(self, frame, DEC_ERR_STREAM, text, debug);
}

/* A flush (a seek) drops the frames in flight. */
static gboolean gst_mjframe_dec_flush(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    self->cut_in_frame = self->cut_dropping = FALSE;
    discard_window(self);
    return TRUE;
}

/* The frame height the input caps give (a demuxer's, from the container),
 * 0 without one: two fields of half of it in one buffer are one frame. */
static gint frame_height(GstMjframeDec *self)
{
    return self->input_state ? GST_VIDEO_INFO_HEIGHT(&self->input_state->info) : 0;
}

typedef enum {
    CUT_MORE,   /* the frame goes on past the bytes at hand */
    CUT_END,    /* its EOI ends it */
    CUT_BROKEN  /* the bytes make no sense as a frame: it ends here */
} CutResult;

/* Walks the frame's bytes data[*pos..size) from where the last call
 * stopped: segments by their lengths (so an Exif thumbnail's EOI is passed
 * over), entropy-coded data up to the next marker that is not a restart,
 * bytes between segments passed over as the decoder's header walk passes
 * over them; only the next SOI breaks a frame off. Every byte is looked at once, whatever the buffers' sizes. On return,
 * *pos is the end of the frame (CUT_END, CUT_BROKEN) or how far the bytes
 * are taken (CUT_MORE); a marker cut by the end of the bytes is left for
 * the next call. */
static CutResult cut_frame(GstMjframeDec *self, const guint8 *data, gsize size, gsize *pos_io)
{
    gsize pos = *pos_io;
    CutResult result = CUT_MORE;
    for (;;) {
        if (self->cut_state == CUT_SEGMENT) {
            gsize n = MIN(self->cut_skip, size - pos);
            pos += n;
            self->cut_skip -= n;
            if (self->cut_skip > 0)
                break;
            self->cut_state = self->cut_skip_to_scan ? CUT_SCAN : CUT_MARKER;
            continue;
        }
        if (self->cut_state == CUT_SEEK) {
            /* Padding between the fields belongs to the frame. */
            gboolean found = FALSE;
            while (pos + 3 <= size) {
                const guint8 *ff = memchr(data + pos, 0xff, size - pos - 2);
                if (!ff) {
                    pos = size - 2;
                    break;
                }
                pos = (gsize)(ff - data);
                if (data[pos + 1] == 0xd8 && data[pos + 2] == 0xff) {
                    found = TRUE;
                    break;
                }
                pos++;
            }
            if (!found)
                break;
            pos += 2;
            self->cut_state = CUT_MARKER;
            continue;
        }
        if (self->cut_state == CUT_SCAN) {
            const guint8 *ff = pos < size ? memchr(data + pos, 0xff, size - pos) : NULL;
            if (!ff) {
                pos = size;
                break;
            }
            pos = (gsize)(ff - data);
            if (pos + 1 >= size)
                break;
            guint8 m = data[pos + 1];
            if (m == 0x00 || m == 0xff || (m >= 0xd0 && m <= 0xd7)) {
                pos += m == 0xff ? 1 : 2;
                continue;
            }
            self->cut_state = CUT_MARKER; /* EOI, or tables and a further scan */
        }
        if (pos < size && data[pos] != 0xff) {
            /* Bytes between segments: the decoder passes over them to the
             * next 0xFF, so the frame goes on there too. */
            const guint8 *ff = memchr(data + pos, 0xff, size - pos);
            pos = ff ? (gsize)(ff - data) : size;
            continue;
        }
        if (pos + 2 > size)
            break;
        guint8 m = data[pos + 1];
        if (m == 0xff) { /* fill byte */
            pos++;
            continue;
        }
        if (m == 0xd9) {
            pos += 2;
            result = CUT_END;
            break;
        }
        if (m == 0xd8) { /* the next frame */
            result = CUT_BROKEN;
            break;
        }
        if (m == 0x00 || m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
            pos += 2;
            continue;
        }
        /* SOFn (not DHT, JPG, DAC): its height tells a field of a frame. */
        gboolean sof = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
        if (pos + (sof ? 7 : 4) > size)
            break;
        gsize len = ((gsize)data[pos + 2] << 8) | data[pos + 3];
        if (sof && self->cut_sof_height == 0)
            self->cut_sof_height = ((gint)data[pos + 5] << 8) | data[pos + 6];
        pos += 4;
        if (len < 2) /* no segment to skip: the decoder judges it */
            continue;
        self->cut_skip = len - 2;
        self->cut_skip_to_scan = m == 0xda;
        self->cut_state = CUT_SEGMENT;
    }
    *pos_io = pos;
    return result;
}

/* Bytes are handed to the frame as they are walked, so the adapter only
 * ever holds what arrived since the last call (and a cut marker from
 * before), and it is looked at a buffer
 * at a time (a marker cut between two buffers costs a copy of 16 bytes): no
 * byte is copied or walked twice, whatever the buffers' sizes. A frame that
 * grows past max-input-size is ended there and dropped, and its remaining
 * bytes are passed over by the same walk to the frame's end: an SOI inside
 * it (an Exif thumbnail's) starts no frame. */
static GstFlowReturn gst_mjframe_dec_parse(GstVideoDecoder *dec, GstVideoCodecFrame *frame,
                                           GstAdapter *adapter, gboolean at_eos)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    (void)frame;
    GST_OBJECT_LOCK(self);
    guint64 max_input_size = self->max_input_size;
    GST_OBJECT_UNLOCK(self);
    gsize avail = gst_adapter_available(adapter);
    gsize pos = 0;
    while (self->cut_dropping) {
        gsize n = gst_adapter_available_fast(adapter);
        if (n < 16)
            n = MIN(avail, 16);
        if (n == 0)
            return GST_VIDEO_DECODER_FLOW_NEED_DATA;
        gboolean last = n == avail;
        const guint8 *data = gst_adapter_map(adapter, n);
        CutResult cut = cut_frame(self, data, n, &pos);
        gst_adapter_unmap(adapter);
        if (cut == CUT_MORE && at_eos && last)
            pos = n;
        gst_adapter_flush(adapter, pos);
        avail -= pos;
        if (cut != CUT_MORE || (at_eos && last)) {
            /* Past its end (a broken one stops at the byte that broke it,
             * which may start the next frame). */
            self->cut_dropping = FALSE;
            return GST_FLOW_OK;
        }
        if (last)
            return GST_VIDEO_DECODER_FLOW_NEED_DATA;
        pos = 0;
    }
    if (!self->cut_in_frame) {
        if (avail < 4) {
            /* finish() refuses an input that ended without a frame. */
            if (at_eos && avail > 0)
                gst_adapter_flush(adapter, avail);
            return GST_VIDEO_DECODER_FLOW_NEED_DATA;
        }
        /* Skip to the next SOI; bytes before it are no frame. */
        gssize soi = gst_adapter_masked_scan_uint32(adapter, 0xffffff00, 0xffd8ff00, 0, avail);
        if (soi != 0) {
            gsize skip = soi < 0 ? avail - 3 : (gsize)soi;
            GST_DEBUG_OBJECT(self, "skipping %" G_GSIZE_FORMAT " bytes before a frame", skip);
            gst_adapter_flush(adapter, skip);
            return skip ? GST_FLOW_OK : GST_VIDEO_DECODER_FLOW_NEED_DATA;
        }
        if (gst_adapter_masked_scan_uint32(adapter, 0xffffffff, 0xffd8ffd8, 0, 4) == 0) {
            /* Two starts in a row: the first is junk, the frame starts at
             * the second (as the readers cut it). */
            gst_adapter_flush(adapter, 2);
            return GST_FLOW_OK;
        }
        self->cut_in_frame = TRUE;
        self->frame_cut = TRUE;
        self->cut_bytes = 0;
        self->cut_state = CUT_MARKER;
        self->cut_sof_height = 0;
        self->cut_second_field = FALSE;
        pos = 2;
    } else if (avail == 0) {
        if (!at_eos)
            return GST_VIDEO_DECODER_FLOW_NEED_DATA;
        self->cut_in_frame = FALSE; /* a cut last frame: let the library judge it */
        return gst_video_decoder_have_frame(dec);
    }
    for (;;) {
        gsize n = gst_adapter_available_fast(adapter);
        if (n < 16)
            n = MIN(avail, 16);
        gboolean last = n == avail;
        const guint8 *data = gst_adapter_map(adapter, n);
        CutResult cut = cut_frame(self, data, n, &pos);
        gst_adapter_unmap(adapter);
        gint height = frame_height(self);
        if (cut == CUT_END && !self->cut_second_field && height > 0 &&
            self->cut_sof_height * 2 == height) {
            /* The first field of a frame: the second, after it, is cut into
             * the same frame. */
            self->cut_second_field = TRUE;
            self->cut_sof_height = 0;
            self->cut_state = CUT_SEEK;
            cut = CUT_MORE;
            if (at_eos && last) {
                pos = avail; /* no second field: the library judges the first */
                cut = CUT_END;
            }
        }
        if (cut == CUT_MORE && at_eos && last) {
            pos = avail; /* a cut last frame: let the library judge it */
            cut = CUT_END;
        }
        gboolean oversized = cut == CUT_MORE && self->cut_bytes + pos > max_input_size;
        if (pos > 0)
            gst_video_decoder_add_to_frame(dec, (gint)pos);
        self->cut_bytes += pos;
        avail -= pos;
        if (cut != CUT_MORE || oversized) {
            /* handle_frame drops an oversized frame by its size. */
            self->cut_in_frame = FALSE;
            self->cut_dropping = oversized;
            return gst_video_decoder_have_frame(dec);
        }
        if (last)
            return GST_VIDEO_DECODER_FLOW_NEED_DATA;
        pos = 0;
    }
}

/* At EOS the base class asks parse() again only when the adapter holds
 * bytes; a frame whose bytes were all handed over but which never ended
 * still goes to the library, which judges a cut frame. Then the frames in
 * flight go out. An input that ended without a single frame, empty or
 * not, is refused as the tool refuses it (the base class says nothing). */
static GstFlowReturn gst_mjframe_dec_finish(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    if (!self->frame_cut) {
        self->frame_cut = TRUE; /* said once */
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", INSPECT_NO_FRAME_TEXT),
                          ("the input ended without a JPEG start of image (FF D8 FF)"));
        return GST_FLOW_ERROR;
    }
    if (self->cut_in_frame) {
        self->cut_in_frame = FALSE;
        GstFlowReturn ret = gst_video_decoder_have_frame(dec);
        if (ret != GST_FLOW_OK)
            return ret;
    }
    return finish_window(self, 0);
}

/* Unmaps the input and drops the frame for rc, with the words for it, which
 * are read from the input. */
static GstFlowReturn refuse_mapped(GstMjframeDec *self, GstVideoCodecFrame *frame, GstMapInfo *in,
                                   const packet_inspection *look, int32_t failed_field, int32_t rc,
                                   const char *call)
{
    char reason[INSPECT_TEXT_SIZE];
    packet_explain(in->size, in->data, look, rc, failed_field, reason, sizeof reason);
    gst_buffer_unmap(frame->input_buffer, in);
    return refuse(self, frame, rc, reason, call);
}

/* What the tool and the Python module say of such a frame, once a stream. */
static void post_notes(GstMjframeDec *self, uint32_t notes, GstVideoCodecFrame *frame)
{
    if ((notes & INSPECT_NOTE_ITU601) && !self->itu601_told) {
        self->itu601_told = TRUE;
        GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("%s", inspect_note_text(INSPECT_NOTE_ITU601)),
                            ("frame %u, the first such in this stream", frame->system_frame_number));
    }
}

/* --- frames in flight ------------------------------------------------------ */

/* max-threads=0 takes a thread per core unless upstream is live (a camera),
 * where each frame in flight would add its duration to the latency; an
 * upstream that cannot tell is taken as live, today's behaviour. */
static guint resolve_threads(GstMjframeDec *self)
{
    GST_OBJECT_LOCK(self);
    guint threads = self->max_threads;
    GST_OBJECT_UNLOCK(self);
    if (threads == 0) {
        GstQuery *query = gst_query_new_latency();
        gboolean live = TRUE;
        if (gst_pad_peer_query(GST_VIDEO_DECODER_SINK_PAD(self), query))
            gst_query_parse_latency(query, &live, NULL, NULL);
        gst_query_unref(query);
        threads = live ? 1u : MIN((guint)g_get_num_processors(), MAX_THREADS);
        GST_INFO_OBJECT(self, "max-threads=0: %u thread(s), upstream %s", threads,
                        live ? "live or silent" : "not live");
    }
    return threads;
}

/* A frame waits for the N-1 after it before it is pushed. */
static void update_latency(GstMjframeDec *self)
{
    if (self->threads <= 1)
        return;
    gint fps_n = FALLBACK_FPS_N, fps_d = FALLBACK_FPS_D;
    if (self->input_state && self->input_state->info.fps_n > 0 &&
        self->input_state->info.fps_d > 0) {
        fps_n = self->input_state->info.fps_n;
        fps_d = self->input_state->info.fps_d;
    }
    GstClockTime latency =
        gst_util_uint64_scale_int(GST_SECOND, fps_d, fps_n) * (self->threads - 1);
    GST_INFO_OBJECT(self, "%u threads: latency %" GST_TIME_FORMAT, self->threads,
                    GST_TIME_ARGS(latency));
    gst_video_decoder_set_latency(GST_VIDEO_DECODER(self), latency, latency);
}

static void decode_job(Job *job)
{
    guint8 *dst = job->mode == OUTPUT_CROP ? job->om.data : job->scratch;
    job->rc = packet_decode(job->in.size, job->in.data, &job->look, dst, &job->failed_field);
    if (job->rc == DEC_OK && job->mode == OUTPUT_COPY)
        copy_visible(job->aligned_width, job->aligned_height, job->scratch, &job->vframe);
}

/* A worker: touches nothing of the element but the queue, and its job. */
static void *work(void *data)
{
    GstMjframeDec *self = data;
    pthread_mutex_lock(&self->lock);
    for (;;) {
        while (!self->quit && self->queued == 0)
            pthread_cond_wait(&self->work_cond, &self->lock);
        if (self->queued == 0)
            break;
        Job *job = self->queue[self->queue_head];
        self->queue_head = (self->queue_head + 1) % self->threads;
        self->queued--;
        pthread_mutex_unlock(&self->lock);
        decode_job(job);
        pthread_mutex_lock(&self->lock);
        job->done = TRUE;
        pthread_cond_signal(&self->done_cond); /* only the streaming thread waits */
    }
    pthread_mutex_unlock(&self->lock);
    return NULL;
}

static void start_window(GstMjframeDec *self)
{
    self->threads = resolve_threads(self);
    self->jobs = g_new0(Job, self->threads);
    self->head = self->count = 0;
    if (self->threads == 1)
        return;
    self->queue = g_new0(Job *, self->threads);
    self->queue_head = self->queued = 0;
    self->quit = FALSE;
    self->workers = g_new0(pthread_t, self->threads);
    self->n_workers = 0;
    while (self->n_workers < self->threads &&
           pthread_create(&self->workers[self->n_workers], NULL, work, self) == 0)
        self->n_workers++;
    if (self->n_workers < self->threads)
        GST_WARNING_OBJECT(self, "only %u of %u threads started", self->n_workers, self->threads);
    /* Without any, the window still holds the frames: the latency stays. */
    update_latency(self);
}

static void wait_done(GstMjframeDec *self, Job *job)
{
    pthread_mutex_lock(&self->lock);
    while (!job->done)
        pthread_cond_wait(&self->done_cond, &self->lock);
    pthread_mutex_unlock(&self->lock);
}

static void unmap_output(Job *job)
{
    if (job->mode == OUTPUT_CROP)
        gst_buffer_unmap(job->out, &job->om);
    else
        gst_video_frame_unmap(&job->vframe);
}

/* Releases the frames in flight unpushed (a flush, or the stream's end
 * without EOS) once their workers are done with them. */
static void discard_window(GstMjframeDec *self)
{
    while (self->count > 0) {
        Job *job = &self->jobs[self->head];
        wait_done(self, job);
        self->head = (self->head + 1) % self->threads;
        self->count--;
        if (job->kind == JOB_DECODE)
            unmap_output(job);
        g_clear_pointer(&job->out, gst_buffer_unref);
        gst_buffer_unmap(job->frame->input_buffer, &job->in);
        gst_video_decoder_release_frame(GST_VIDEO_DECODER(self), job->frame);
        job->frame = NULL;
    }
    self->head = 0;
}

static void free_window(GstMjframeDec *self)
{
    if (!self->jobs)
        return;
    discard_window(self);
    pthread_mutex_lock(&self->lock);
    self->quit = TRUE;
    pthread_cond_broadcast(&self->work_cond);
    pthread_mutex_unlock(&self->lock);
    for (guint i = 0; i < self->n_workers; i++)
        pthread_join(self->workers[i], NULL);
    self->n_workers = 0;
    g_clear_pointer(&self->workers, g_free);
    g_clear_pointer(&self->queue, g_free);
    for (guint i = 0; i < self->threads; i++)
        g_free(self->jobs[i].scratch);
    g_clear_pointer(&self->jobs, g_free);
    if (self->threads > 1)
        gst_video_decoder_set_latency(GST_VIDEO_DECODER(self), 0, 0);
    self->threads = 0;
}

/* Pushes the frame, or drops it with the warning it earned, as it would
 * have been at once on one thread. */
static GstFlowReturn finish_job(GstMjframeDec *self, Job *job)
{
    GstVideoCodecFrame *frame = job->frame;
    job->frame = NULL;
    if (job->kind == JOB_DECODE) {
        unmap_output(job);
        if (job->rc != DEC_OK) {
            g_clear_pointer(&job->out, gst_buffer_unref);
            job->kind = JOB_FAILED;
            job->call = "decode_frame";
        }
    }
    switch (job->kind) {
    case JOB_OVERSIZED: {
        gsize bytes = job->in.size;
        gst_buffer_unmap(frame->input_buffer, &job->in);
        return refuse_oversized(self, frame, bytes, job->limit);
    }
    case JOB_REFUSED:
        gst_buffer_unmap(frame->input_buffer, &job->in);
        return refuse(self, frame, job->rc, job->reason, job->call);
    case JOB_FAILED:
        return refuse_mapped(self, frame, &job->in, &job->look, job->failed_field, job->rc,
                             job->call);
    case JOB_DECODE:
        break;
    }
    gst_buffer_unmap(frame->input_buffer, &job->in);
    post_notes(self, job->notes, frame);
    if (job->out) {
        frame->output_buffer = job->out;
        job->out = NULL;
    }
    return gst_video_decoder_finish_frame(GST_VIDEO_DECODER(self), frame);
}

/* Finishes the oldest frames in input order: waits for them while more
 * than `keep` are in flight, then takes those already decoded. At the first
 * flow that is not OK (downstream flushing or gone, max-errors exceeded) the
 * frames after it are released unpushed: on one thread upstream would have
 * heard of it before sending them, and may still send EOS, which must not
 * push them. */
static GstFlowReturn finish_window(GstMjframeDec *self, guint keep)
{
    while (self->count > 0) {
        Job *job = &self->jobs[self->head];
        pthread_mutex_lock(&self->lock);
        while (self->count > keep && !job->done)
            pthread_cond_wait(&self->done_cond, &self->lock);
        gboolean done = job->done;
        pthread_mutex_unlock(&self->lock);
        if (!done)
            break;
        self->head = (self->head + 1) % self->threads;
        self->count--;
        GstFlowReturn ret = finish_job(self, job);
        if (ret != GST_FLOW_OK) {
            discard_window(self);
            return ret;
        }
    }
    return GST_FLOW_OK;
}

/* Drops a frame that has not entered the window, its input unmapped. */
static GstFlowReturn give_up(GstMjframeDec *self, Job *job, GstFlowReturn ret)
{
    gst_buffer_unmap(job->frame->input_buffer, &job->in);
    gst_video_decoder_drop_frame(GST_VIDEO_DECODER(self), job->frame);
    job->frame = NULL;
    return ret;
}

static void fail_job(Job *job, int32_t rc, const char *call)
{
    job->kind = JOB_FAILED;
    job->rc = rc;
    job->call = call;
}

/* Negotiates for the frame when its geometry differs (or downstream asks),
 * after the frames in flight are pushed with the caps they were decoded
 * for, and gives the job its mapped output. Not OK: the frame is dropped. */
static GstFlowReturn prepare_output(GstMjframeDec *self, Job *job, const frame_inspection *look)
{
    GstVideoDecoder *dec = GST_VIDEO_DECODER(self);
    if (look->width != self->width || look->height != self->height ||
        look->sampling_mode != self->sampling || (gsize)look->buffer_size != self->buffer_size ||
        gst_pad_check_reconfigure(GST_VIDEO_DECODER_SRC_PAD(dec))) {
        GstFlowReturn ret = finish_window(self, 0);
        if (ret == GST_FLOW_OK &&
            !negotiate_for(self, look))
            ret = GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(dec)) ? GST_FLOW_FLUSHING
                                                                     : GST_FLOW_NOT_NEGOTIATED;
        if (ret != GST_FLOW_OK) {
            self->width = 0; /* try again with the next frame */
            return give_up(self, job, ret);
        }
    }
    job->mode = self->mode;
    job->aligned_width = self->aligned_width;
    job->aligned_height = self->aligned_height;
    job->notes = look->notes;
    if (self->mode == OUTPUT_CROP) {
        job->out = acquire_padded(self);
        if (!job->out) {
            fail_job(job, DEC_ERR_MEMORY, "buffer pool");
        } else if (!gst_buffer_map(job->out, &job->om, GST_MAP_WRITE)) {
            g_clear_pointer(&job->out, gst_buffer_unref);
            fail_job(job, DEC_ERR_MEMORY, "output map");
        } else {
            add_metas(self, job->out);
        }
        return GST_FLOW_OK;
    }

    if (job->scratch_size < self->buffer_size) {
        g_free(job->scratch);
        job->scratch = g_try_malloc(self->buffer_size);
        job->scratch_size = job->scratch ? self->buffer_size : 0;
        if (!job->scratch) {
            fail_job(job, DEC_ERR_MEMORY, "scratch allocation");
            return GST_FLOW_OK;
        }
    }
    GstFlowReturn ret = gst_video_decoder_allocate_output_frame(dec, job->frame);
    if (ret != GST_FLOW_OK) {
        /* As on one thread, the frames before it go out before its error
         * (or end the stream with their own), none of them after it. */
        GstFlowReturn before = finish_window(self, 0);
        return give_up(self, job, before != GST_FLOW_OK ? before : ret);
    }
    GstVideoCodecState *state = gst_video_decoder_get_output_state(dec);
    gboolean mapped =
        gst_video_frame_map(&job->vframe, &state->info, job->frame->output_buffer, GST_MAP_WRITE);
    gst_video_codec_state_unref(state);
    if (!mapped) {
        (void)finish_window(self, 0);
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE, (NULL), ("cannot map the output buffer"));
        return give_up(self, job, GST_FLOW_ERROR);
    }
    return GST_FLOW_OK;
}

/* The frame takes the next slot of the window (one is free: every call
 * leaves fewer than `threads` in flight), is decoded there, and the oldest
 * frames are finished once the window is full: with one thread, at once. */
static GstFlowReturn gst_mjframe_dec_handle_frame(GstVideoDecoder *dec, GstVideoCodecFrame *frame)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    self->frame_cut = TRUE; /* parsed input too */
    if (!self->threads)
        start_window(self);
    g_assert(self->count < self->threads);
    Job *job = &self->jobs[(self->head + self->count) % self->threads];
    job->frame = frame;
    job->kind = JOB_DECODE;
    job->failed_field = -1;
    job->done = FALSE;
    if (!gst_buffer_map(frame->input_buffer, &job->in, GST_MAP_READ)) {
        job->frame = NULL;
        (void)finish_window(self, 0);
        gst_video_decoder_drop_frame(dec, frame);
        GST_ELEMENT_ERROR(self, RESOURCE, READ, (NULL), ("cannot map the input buffer"));
        return GST_FLOW_ERROR;
    }
    GST_OBJECT_LOCK(self);
    guint64 max_input_size = self->max_input_size;
    GST_OBJECT_UNLOCK(self);
    if (job->in.size > max_input_size) {
        job->kind = JOB_OVERSIZED;
        job->limit = max_input_size;
    } else {
        packet_inspect(job->in.size, job->in.data, frame_height(self), &job->look);
        const frame_inspection *look = &job->look.picture;
        if (look->result != DEC_OK) {
            job->kind = JOB_REFUSED;
            job->rc = look->result;
            job->call = "get_frame_properties";
            memcpy(job->reason, look->reason, sizeof job->reason);
        } else {
            GstFlowReturn ret = prepare_output(self, job, look);
            if (ret != GST_FLOW_OK)
                return ret;
        }
    }
    self->count++;
    if (job->kind == JOB_DECODE && self->n_workers) {
        pthread_mutex_lock(&self->lock);
        self->queue[(self->queue_head + self->queued) % self->threads] = job;
        self->queued++;
        pthread_cond_signal(&self->work_cond);
        pthread_mutex_unlock(&self->lock);
    } else {
        if (job->kind == JOB_DECODE)
            decode_job(job);
        pthread_mutex_lock(&self->lock);
        job->done = TRUE;
        pthread_mutex_unlock(&self->lock);
    }
    return finish_window(self, self->threads - 1);
}

static GstFlowReturn gst_mjframe_dec_drain(GstVideoDecoder *dec)
{
    return finish_window(GST_MJFRAME_DEC(dec), 0);
}

static void gst_mjframe_dec_finalize(GObject *object)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(object);
    free_window(self);
    release_pool(self);
    pthread_mutex_destroy(&self->lock);
    pthread_cond_destroy(&self->work_cond);
    pthread_cond_destroy(&self->done_cond);
    G_OBJECT_CLASS(gst_mjframe_dec_parent_class)->finalize(object);
}

static void gst_mjframe_dec_set_property(GObject *object, guint id, const GValue *value,
                                         GParamSpec *pspec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(object);
    switch (id) {
    case PROP_MAX_FRAME_SIZE:
        g_warning("mjframedec: max-frame-size is deprecated; it is max-input-size, a frame's "
                  "compressed bytes");
        /* fall through */
    case PROP_MAX_INPUT_SIZE:
        GST_OBJECT_LOCK(self);
        self->max_input_size = g_value_get_uint64(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_MAX_THREADS:
        GST_OBJECT_LOCK(self);
        self->max_threads = g_value_get_uint(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_mjframe_dec_get_property(GObject *object, guint id, GValue *value,
                                         GParamSpec *pspec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(object);
    switch (id) {
    case PROP_MAX_INPUT_SIZE:
    case PROP_MAX_FRAME_SIZE:
        GST_OBJECT_LOCK(self);
        g_value_set_uint64(value, self->max_input_size);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_MAX_THREADS:
        GST_OBJECT_LOCK(self);
        g_value_set_uint(value, self->max_threads);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_mjframe_dec_class_init(GstMjframeDecClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstVideoDecoderClass *dec_class = GST_VIDEO_DECODER_CLASS(klass);

    object_class->finalize = gst_mjframe_dec_finalize;
    object_class->set_property = gst_mjframe_dec_set_property;
    object_class->get_property = gst_mjframe_dec_get_property;
    g_object_class_install_property(
        object_class, PROP_MAX_INPUT_SIZE,
        g_param_spec_uint64("max-input-size", "Maximum input size",
                            "Frames of more compressed bytes are dropped with a warning that "
                            "counts against max-errors; a stream's frame is cut there, so that a "
                            "frame without an end cannot grow without bound",
                            1, G_MAXUINT64, DEFAULT_MAX_INPUT_SIZE,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        object_class, PROP_MAX_FRAME_SIZE,
        g_param_spec_uint64("max-frame-size", "Maximum frame size (deprecated)",
                            "Deprecated name of max-input-size; setting it warns",
                            1, G_MAXUINT64, DEFAULT_MAX_INPUT_SIZE,
                            G_PARAM_READWRITE | G_PARAM_DEPRECATED | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        object_class, PROP_MAX_THREADS,
        g_param_spec_uint("max-threads", "Maximum threads",
                          "Frames decoded at once, each on a thread of its own; each frame "
                          "in flight adds a frame duration to the latency. 0: one per core, "
                          "or 1 when upstream is live (a camera). Read when a stream starts",
                          0, MAX_THREADS, DEFAULT_MAX_THREADS,
                          G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS));
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "Motion-JPEG decoder (mjframe)", "Codec/Decoder/Video",
        "Decodes baseline Motion-JPEG frames (8-bit YCbCr 4:2:0, 4:2:2 or 4:4:4, or grey) to I420, "
        "BT.601 limited range, with libmjframe",
        "the mjframe developers");

    dec_class->start = GST_DEBUG_FUNCPTR(gst_mjframe_dec_start);
    dec_class->stop = GST_DEBUG_FUNCPTR(gst_mjframe_dec_stop);
    dec_class->set_format = GST_DEBUG_FUNCPTR(gst_mjframe_dec_set_format);
    dec_class->getcaps = GST_DEBUG_FUNCPTR(gst_mjframe_dec_getcaps);
    dec_class->decide_allocation = GST_DEBUG_FUNCPTR(gst_mjframe_dec_decide_allocation);
    dec_class->flush = GST_DEBUG_FUNCPTR(gst_mjframe_dec_flush);
    dec_class->parse = GST_DEBUG_FUNCPTR(gst_mjframe_dec_parse);
    dec_class->finish = GST_DEBUG_FUNCPTR(gst_mjframe_dec_finish);
    dec_class->drain = GST_DEBUG_FUNCPTR(gst_mjframe_dec_drain);
    dec_class->handle_frame = GST_DEBUG_FUNCPTR(gst_mjframe_dec_handle_frame);

    GST_DEBUG_CATEGORY_INIT(mjframedec_debug, "mjframedec", 0, "mjframe Motion-JPEG decoder");
}

static void gst_mjframe_dec_init(GstMjframeDec *self)
{
    GstVideoDecoder *dec = GST_VIDEO_DECODER(self);
    /* Until caps say parsed=true, frames are cut from the bytes. */
    gst_video_decoder_set_packetized(dec, FALSE);
    gst_video_decoder_set_use_default_pad_acceptcaps(dec, TRUE);
    GST_PAD_SET_ACCEPT_TEMPLATE(GST_VIDEO_DECODER_SINK_PAD(self));
    self->sampling = -1;
    self->max_input_size = DEFAULT_MAX_INPUT_SIZE;
    self->max_threads = DEFAULT_MAX_THREADS;
    pthread_mutex_init(&self->lock, NULL);
    pthread_cond_init(&self->work_cond, NULL);
    pthread_cond_init(&self->done_cond, NULL);
}

static gboolean plugin_init(GstPlugin *plugin)
{
    return GST_ELEMENT_REGISTER(mjframedec, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mjframe,
                  "Motion-JPEG decoding to I420 with libmjframe", plugin_init,
                  MJFRAME_GST_VERSION, MJFRAME_GST_LICENSE, "mjframe", MJFRAME_GST_ORIGIN)
