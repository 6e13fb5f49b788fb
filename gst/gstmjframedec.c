/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mjframedec: Motion-JPEG to I420 (BT.601, limited range) on GstVideoDecoder,
 * decoding through libmjframe.
 *
 * Parsed input (caps with parsed=true: avidemux, jpegparse, matroskademux)
 * is taken a buffer per frame; any other input (v4l2src, multipartdemux,
 * souphttpsrc, a plain Motion-JPEG file) is cut into frames here, SOI to EOI,
 * which also copes with frames split over buffers and junk between them.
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

    /* Frame cutting: how far the adapter's bytes are walked, and whether
     * that point is inside entropy-coded data. */
    gsize parse_pos;
    gboolean parse_in_scan;
    /* A frame was cut from the bytes since start: bytes that end without
     * one are refused at the end, as the tool refuses them. */
    gboolean frame_cut;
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
    self->parse_pos = 0;
    self->parse_in_scan = FALSE;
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
    self->aligned_width = (width + 15) / 16 * 16;
    self->aligned_height = (gint)(buffer_size * 2 / 3 / (gsize)self->aligned_width);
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

/* Drops the frame. The base class counts the error against max-errors (in a
 * row) and posts the error once they are exceeded; below that it only logs,
 * so the warning message is posted here. `reason`: the code and why, in the
 * words the tool and the Python module give. */
static GstFlowReturn refuse(GstMjframeDec *self, GstVideoCodecFrame *frame, int32_t rc,
                            const char *reason, const char *call)
{
    GstFlowReturn ret = GST_FLOW_OK;
    gchar *text = g_strdup_printf("%s, frame dropped: %s",
                                  rc == DEC_ERR_SAMPLING ? "Unsupported JPEG sampling"
                                                         : "Failed to decode JPEG frame",
                                  reason);
    gchar *debug = g_strdup_printf("%s refused frame %u", call, frame->system_frame_number);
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

static gboolean gst_mjframe_dec_flush(GstVideoDecoder *dec)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    self->parse_pos = 0;
    self->parse_in_scan = FALSE;
    return TRUE;
}

/* Finds the end of the frame that starts at data[0] (its SOI): walks the
 * segments by their lengths (so an Exif thumbnail's EOI is passed over) and
 * the entropy-coded data up to the next marker that is not a restart.
 * Returns the frame's size, 0 when more data is needed, or the offset of the
 * next SOI (or size) when the bytes make no sense as a frame. */
static gsize find_frame_end(GstMjframeDec *self, const guint8 *data, gsize size)
{
    gsize pos = self->parse_pos ? self->parse_pos : 2;
    gboolean in_scan = self->parse_in_scan;
    for (;;) {
        if (in_scan) {
            const guint8 *ff = pos < size ? memchr(data + pos, 0xff, size - pos) : NULL;
            if (!ff || (gsize)(ff - data) + 1 >= size) {
                pos = ff ? (gsize)(ff - data) : size;
                break;
            }
            pos = (gsize)(ff - data);
            guint8 m = data[pos + 1];
            if (m == 0x00 || m == 0xff || (m >= 0xd0 && m <= 0xd7)) {
                pos += m == 0xff ? 1 : 2;
                continue;
            }
            in_scan = FALSE; /* a marker: EOI, or tables and a further scan */
        }
        if (pos + 2 > size)
            break;
        if (data[pos] != 0xff)
            goto garbage;
        guint8 m = data[pos + 1];
        if (m == 0xff) { /* fill byte */
            pos++;
            continue;
        }
        if (m == 0xd9)
            return pos + 2;
        if (m == 0xd8 || m == 0x00)
            goto garbage;
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
            pos += 2;
            continue;
        }
        if (pos + 4 > size)
            break;
        gsize len = ((gsize)data[pos + 2] << 8) | data[pos + 3];
        if (len < 2)
            goto garbage;
        pos += 2 + len;
        if (m == 0xda)
            in_scan = TRUE;
    }
    self->parse_pos = pos;
    self->parse_in_scan = in_scan;
    return 0;

garbage:
    for (gsize i = 2; i + 2 < size; i++)
        if (data[i] == 0xff && data[i + 1] == 0xd8 && data[i + 2] == 0xff)
            return i;
    return size;
}

static GstFlowReturn gst_mjframe_dec_parse(GstVideoDecoder *dec, GstVideoCodecFrame *frame,
                                           GstAdapter *adapter, gboolean at_eos)
{
    GstMjframeDec *self = GST_MJFRAME_DEC(dec);
    (void)frame;
    gsize avail = gst_adapter_available(adapter);
    if (avail < 4)
        goto need_data;
    if (self->parse_pos == 0) {
        /* Skip to the next SOI; bytes before it are no frame. */
        gssize soi = gst_adapter_masked_scan_uint32(adapter, 0xffffff00, 0xffd8ff00, 0, avail);
        if (soi != 0) {
            gsize skip = soi < 0 ? avail - 3 : (gsize)soi;
            GST_DEBUG_OBJECT(self, "skipping %" G_GSIZE_FORMAT " bytes before a frame", skip);
            gst_adapter_flush(adapter, skip);
            return skip ? GST_FLOW_OK : GST_VIDEO_DECODER_FLOW_NEED_DATA;
        }
    }
    const guint8 *data = gst_adapter_map(adapter, avail);
    gsize end = find_frame_end(self, data, avail);
    gst_adapter_unmap(adapter);
    if (end == 0 && at_eos)
        end = avail; /* a cut last frame: let the library judge it */
    if (end == 0)
        goto need_data;
    self->parse_pos = 0;
    self->parse_in_scan = FALSE;
    gst_video_decoder_add_to_frame(dec, (gint)end);
    self->frame_cut = TRUE;
    return gst_video_decoder_have_frame(dec);

need_data:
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

static void gst_mjframe_dec_class_init(GstMjframeDecClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstVideoDecoderClass *dec_class = GST_VIDEO_DECODER_CLASS(klass);

    object_class->finalize = gst_mjframe_dec_finalize;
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
}

static gboolean plugin_init(GstPlugin *plugin)
{
    return GST_ELEMENT_REGISTER(mjframedec, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mjframe,
                  "Motion-JPEG decoding to I420 with libmjframe", plugin_init,
                  MJFRAME_GST_VERSION, MJFRAME_GST_LICENSE, "mjframe", MJFRAME_GST_ORIGIN)
