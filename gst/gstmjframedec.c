/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mjframedec: Motion-JPEG to I420 (BT.601, limited range) on GstVideoDecoder,
 * decoding through libmjframe.
 *
 * Parsed input (caps with parsed=true: avidemux, jpegparse, matroskademux)
 * is taken a buffer per frame; any other input (v4l2src, multipartdemux,
 * souphttpsrc, a plain Motion-JPEG file) is cut into frames here, SOI to EOI,
 * which also copes with frames split over buffers and junk between them;
 * each byte is walked once, and a frame is cut at max-frame-size bytes (as
 * the tool's --max-frame-size) and dropped, so that a stream whose frame
 * never ends costs bounded memory.
 * The library writes planes
 * padded to whole MCUs; when downstream takes both GstVideoMeta and
 * GstVideoCropMeta those planes go out as they are, with the padded size
 * and a crop; otherwise the visible picture is copied into a buffer of the
 * negotiated layout. GstVideoMeta alone is not enough: elements such as
 * y4menc accept it yet write the buffer by the caps' layout, so padded
 * planes under a visible-size meta would come out as garbage rows.
 */
#include <string.h>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideodecoder.h>

#include <mjframe.h>
#include <mjframe_helpers.h>

#include "api/inspect.h"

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
    CUT_SCAN     /* inside entropy-coded data */
} CutState;

/* As the tool's --max-frame-size. */
#define DEFAULT_MAX_FRAME_SIZE (G_GUINT64_CONSTANT(1) << 30)

enum { PROP_0, PROP_MAX_FRAME_SIZE };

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
    /* Scratch frame for OUTPUT_COPY, reused while the size stays. */
    guint8 *scratch;
    gsize scratch_size;

    /* The CS=ITU601 note is posted once per stream. */
    gboolean itu601_told;
    /* A frame was cut from the bytes since start: bytes that end without
     * one are refused at the end, as the tool refuses them. */
    gboolean frame_cut;

    /* Frame cutting, resumed where the last input ended: bytes of the
     * frame handed to the base class so far, what the walk expects next,
     * and the segment bytes still to pass over. */
    gboolean cut_in_frame;
    gsize cut_bytes;
    CutState cut_state;
    gsize cut_skip;
    gboolean cut_skip_to_scan;

    /* Frames above this many bytes are dropped, cut or parsed. */
    guint64 max_frame_size;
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
    g_clear_pointer(&self->input_state, gst_video_codec_state_unref);
    release_pool(self);
    g_clear_pointer(&self->scratch, g_free);
    self->scratch_size = 0;
    self->width = self->height = 0;
    return TRUE;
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
    self->cut_in_frame = FALSE;
    /* New upstream caps (framerate, aspect ratio) reach the output with the
     * next frame's negotiation. */
    self->width = self->height = 0;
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
    if (self->mode != OUTPUT_COPY) {
        g_clear_pointer(&self->scratch, g_free);
        self->scratch_size = 0;
    }
    /* Our pool's buffer size follows the frame geometry: make it anew. */
    release_pool(self);
    return TRUE;
}

/* Sets the output caps for a frame of this geometry. */
static gboolean negotiate_for(GstMjframeDec *self, gint width, gint height, gint sampling,
                              gsize buffer_size)
{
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
    self->aligned_width = mjframe_aligned_width(width);
    self->aligned_height = mjframe_aligned_height(height, sampling);
    self->buffer_size = buffer_size;
    release_pool(self);
    GST_INFO_OBJECT(self, "%dx%d, %s input, planes %dx%d", width, height,
                    sampling ? "4:2:2 (16x8 MCUs)" : "16x16 MCUs (4:2:0, or FFmpeg's 4:2:2)",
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

static void copy_visible(GstMjframeDec *self, const guint8 *planes, GstVideoFrame *vframe)
{
    gsize area = (gsize)self->aligned_width * (gsize)self->aligned_height;
    const guint8 *src[3] = {planes, planes + area, planes + area + area / 4};
    gsize src_stride[3] = {(gsize)self->aligned_width, (gsize)self->aligned_width / 2,
                           (gsize)self->aligned_width / 2};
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

/* A frame over max-frame-size: not decoded, dropped as a refused one. When
 * cut from a stream its bytes stop at the limit and the rest are skipped. */
static GstFlowReturn refuse_oversized(GstMjframeDec *self, GstVideoCodecFrame *frame, gsize bytes,
                                      guint64 limit)
{
    gchar *text = g_strdup_printf(
        "Frame too large, dropped: %" G_GSIZE_FORMAT " bytes%s, over max-frame-size (%" G_GUINT64_FORMAT
        " bytes)",
        bytes, gst_video_decoder_get_packetized(GST_VIDEO_DECODER(self)) ? "" : " without an end",
        limit);
    gchar *debug = g_strdup_printf("frame %u", frame->system_frame_number);
    return drop_with_warning(self, frame, DEC_ERR_STREAM, text, debug);
}

static gboolean gst_mjframe_dec_flush(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    self->cut_in_frame = FALSE;
    return TRUE;
}

typedef enum {
    CUT_MORE,   /* the frame goes on past the bytes at hand */
    CUT_END,    /* its EOI ends it */
    CUT_BROKEN  /* the bytes make no sense as a frame: it ends here */
} CutResult;

/* Walks the frame's bytes data[*pos..size) from where the last call
 * stopped: segments by their lengths (so an Exif thumbnail's EOI is passed
 * over), entropy-coded data up to the next marker that is not a restart.
 * Every byte is looked at once, whatever the buffers' sizes. On return,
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
        if (pos + 2 > size)
            break;
        if (data[pos] != 0xff) {
            result = CUT_BROKEN;
            break;
        }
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
        if (m == 0xd8 || m == 0x00) { /* the next frame, or junk */
            result = CUT_BROKEN;
            break;
        }
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
            pos += 2;
            continue;
        }
        if (pos + 4 > size)
            break;
        gsize len = ((gsize)data[pos + 2] << 8) | data[pos + 3];
        if (len < 2) {
            result = CUT_BROKEN;
            break;
        }
        pos += 4;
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
 * grows past max-frame-size is ended there and dropped, and its remaining
 * bytes are passed over up to the next SOI. */
static GstFlowReturn gst_mjframe_dec_parse(GstVideoDecoder *dec, GstVideoCodecFrame *frame,
                                           GstAdapter *adapter, gboolean at_eos)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    (void)frame;
    GST_OBJECT_LOCK(self);
    guint64 max_frame_size = self->max_frame_size;
    GST_OBJECT_UNLOCK(self);
    gsize avail = gst_adapter_available(adapter);
    gsize pos = 0;
    if (!self->cut_in_frame) {
        if (avail < 4) {
            if (at_eos && avail > 0) {
                gst_adapter_flush(adapter, avail);
                if (!self->frame_cut) {
                    GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", INSPECT_NO_FRAME_TEXT),
                                      ("the input ended without a JPEG start of image (FF D8 FF)"));
                    return GST_FLOW_ERROR;
                }
            }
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
        self->cut_in_frame = TRUE;
        self->frame_cut = TRUE;
        self->cut_bytes = 0;
        self->cut_state = CUT_MARKER;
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
        if (cut == CUT_MORE && at_eos && last) {
            pos = avail; /* a cut last frame: let the library judge it */
            cut = CUT_END;
        }
        gboolean oversized = cut == CUT_MORE && self->cut_bytes + pos > max_frame_size;
        if (pos > 0)
            gst_video_decoder_add_to_frame(dec, (gint)pos);
        self->cut_bytes += pos;
        avail -= pos;
        if (cut != CUT_MORE || oversized) {
            /* handle_frame drops an oversized frame by its size. */
            self->cut_in_frame = FALSE;
            return gst_video_decoder_have_frame(dec);
        }
        if (last)
            return GST_VIDEO_DECODER_FLOW_NEED_DATA;
        pos = 0;
    }
}

/* At EOS the base class asks parse() again only when the adapter holds
 * bytes; a frame whose bytes were all handed over but which never ended
 * still goes to the library, which judges a cut frame. */
static GstFlowReturn gst_mjframe_dec_finish(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    if (!self->cut_in_frame)
        return GST_FLOW_OK;
    self->cut_in_frame = FALSE;
    return gst_video_decoder_have_frame(dec);
}

/* Unmaps the input and drops the frame for rc, with the words for it, which
 * are read from the input. */
static GstFlowReturn refuse_mapped(GstMjframeDec *self, GstVideoCodecFrame *frame, GstMapInfo *in,
                                   int32_t rc, const char *call)
{
    char reason[INSPECT_TEXT_SIZE];
    explain_decode_result(in->size, in->data, rc, reason, sizeof reason);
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

static GstFlowReturn gst_mjframe_dec_handle_frame(GstVideoDecoder *dec, GstVideoCodecFrame *frame)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    GstMapInfo in;
    if (!gst_buffer_map(frame->input_buffer, &in, GST_MAP_READ)) {
        gst_video_decoder_drop_frame(dec, frame);
        GST_ELEMENT_ERROR(self, RESOURCE, READ, (NULL), ("cannot map the input buffer"));
        return GST_FLOW_ERROR;
    }
    GST_OBJECT_LOCK(self);
    guint64 max_frame_size = self->max_frame_size;
    GST_OBJECT_UNLOCK(self);
    if (in.size > max_frame_size) {
        gsize bytes = in.size;
        gst_buffer_unmap(frame->input_buffer, &in);
        return refuse_oversized(self, frame, bytes, max_frame_size);
    }
    frame_inspection look;
    inspect_frame(in.size, in.data, &look);
    if (look.result != DEC_OK) {
        gst_buffer_unmap(frame->input_buffer, &in);
        return refuse(self, frame, look.result, look.reason, "get_frame_properties");
    }
    int32_t size = (int32_t)in.size; /* inspect_frame refuses a frame above 2 GB */
    int32_t width = look.width, height = look.height, sampling = look.sampling_mode;
    int32_t buffer_size = look.buffer_size, rc;

    if (width != self->width || height != self->height || sampling != self->sampling ||
        (gsize)buffer_size != self->buffer_size ||
        gst_pad_check_reconfigure(GST_VIDEO_DECODER_SRC_PAD(dec))) {
        if (!negotiate_for(self, width, height, sampling, (gsize)buffer_size)) {
            gst_buffer_unmap(frame->input_buffer, &in);
            gst_video_decoder_drop_frame(dec, frame);
            self->width = 0; /* try again with the next frame */
            return GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(dec)) ? GST_FLOW_FLUSHING
                                                                      : GST_FLOW_NOT_NEGOTIATED;
        }
    }

    GstFlowReturn ret;
    if (self->mode == OUTPUT_CROP) {
        GstBuffer *out = acquire_padded(self);
        if (!out)
            return refuse_mapped(self, frame, &in, DEC_ERR_MEMORY, "buffer pool");
        GstMapInfo om;
        if (!gst_buffer_map(out, &om, GST_MAP_WRITE)) {
            gst_buffer_unref(out);
            return refuse_mapped(self, frame, &in, DEC_ERR_MEMORY, "output map");
        }
        rc = decode_frame(size, in.data, 0u, om.data);
        gst_buffer_unmap(out, &om);
        if (rc != DEC_OK) {
            gst_buffer_unref(out);
            return refuse_mapped(self, frame, &in, rc, "decode_frame");
        }
        gst_buffer_unmap(frame->input_buffer, &in);
        post_notes(self, look.notes, frame);
        add_metas(self, out);
        frame->output_buffer = out;
        return gst_video_decoder_finish_frame(dec, frame);
    }

    if (self->scratch_size < (gsize)buffer_size) {
        g_free(self->scratch);
        self->scratch = g_try_malloc((gsize)buffer_size);
        self->scratch_size = self->scratch ? (gsize)buffer_size : 0;
        if (!self->scratch)
            return refuse_mapped(self, frame, &in, DEC_ERR_MEMORY, "scratch allocation");
    }
    rc = decode_frame(size, in.data, 0u, self->scratch);
    if (rc != DEC_OK)
        return refuse_mapped(self, frame, &in, rc, "decode_frame");
    gst_buffer_unmap(frame->input_buffer, &in);
    post_notes(self, look.notes, frame);

    ret = gst_video_decoder_allocate_output_frame(dec, frame);
    if (ret != GST_FLOW_OK) {
        gst_video_decoder_drop_frame(dec, frame);
        return ret;
    }
    GstVideoCodecState *state = gst_video_decoder_get_output_state(dec);
    GstVideoFrame vframe;
    gboolean mapped = gst_video_frame_map(&vframe, &state->info, frame->output_buffer, GST_MAP_WRITE);
    gst_video_codec_state_unref(state);
    if (!mapped) {
        gst_video_decoder_drop_frame(dec, frame);
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE, (NULL), ("cannot map the output buffer"));
        return GST_FLOW_ERROR;
    }
    copy_visible(self, self->scratch, &vframe);
    gst_video_frame_unmap(&vframe);
    return gst_video_decoder_finish_frame(dec, frame);
}

static void gst_mjframe_dec_finalize(GObject *object)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(object);
    release_pool(self);
    g_free(self->scratch);
    G_OBJECT_CLASS(gst_mjframe_dec_parent_class)->finalize(object);
}

static void gst_mjframe_dec_set_property(GObject *object, guint id, const GValue *value,
                                         GParamSpec *pspec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(object);
    switch (id) {
    case PROP_MAX_FRAME_SIZE:
        GST_OBJECT_LOCK(self);
        self->max_frame_size = g_value_get_uint64(value);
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
    case PROP_MAX_FRAME_SIZE:
        GST_OBJECT_LOCK(self);
        g_value_set_uint64(value, self->max_frame_size);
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
        object_class, PROP_MAX_FRAME_SIZE,
        g_param_spec_uint64("max-frame-size", "Maximum frame size",
                            "Frames of more bytes are dropped with a warning that counts against "
                            "max-errors; a stream's frame is cut there, so that a frame without "
                            "an end cannot grow without bound",
                            1, G_MAXUINT64, DEFAULT_MAX_FRAME_SIZE,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "Motion-JPEG decoder (mjframe)", "Codec/Decoder/Video",
        "Decodes baseline Motion-JPEG frames (8-bit YCbCr, 4:2:0 or 4:2:2) to I420, "
        "BT.601 limited range, with libmjframe",
        "the mjframe developers");

    dec_class->start = GST_DEBUG_FUNCPTR(gst_mjframe_dec_start);
    dec_class->stop = GST_DEBUG_FUNCPTR(gst_mjframe_dec_stop);
    dec_class->set_format = GST_DEBUG_FUNCPTR(gst_mjframe_dec_set_format);
    dec_class->decide_allocation = GST_DEBUG_FUNCPTR(gst_mjframe_dec_decide_allocation);
    dec_class->flush = GST_DEBUG_FUNCPTR(gst_mjframe_dec_flush);
    dec_class->parse = GST_DEBUG_FUNCPTR(gst_mjframe_dec_parse);
    dec_class->finish = GST_DEBUG_FUNCPTR(gst_mjframe_dec_finish);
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
    self->max_frame_size = DEFAULT_MAX_FRAME_SIZE;
}

static gboolean plugin_init(GstPlugin *plugin)
{
    return GST_ELEMENT_REGISTER(mjframedec, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mjframe,
                  "Motion-JPEG decoding to I420 with libmjframe", plugin_init,
                  MJFRAME_GST_VERSION, MJFRAME_GST_LICENSE, "mjframe", MJFRAME_GST_ORIGIN)
