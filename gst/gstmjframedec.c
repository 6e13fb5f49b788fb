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
 * padded to whole MCUs; when downstream takes GstVideoMeta those planes go
 * out as they are, with their strides (and, when it also takes
 * GstVideoCropMeta, the padded size plus a crop); otherwise the visible
 * picture is copied into a buffer of the negotiated layout.
 */
#include <string.h>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideodecoder.h>

#include <mjframe.h>

#ifndef MJFRAME_GST_VERSION
#define MJFRAME_GST_VERSION MJFRAME_VERSION_STRING
#endif

GST_DEBUG_CATEGORY_STATIC(mjframedec_debug);
#define GST_CAT_DEFAULT mjframedec_debug

#define GST_TYPE_MJFRAME_DEC (gst_mjframe_dec_get_type())
G_DECLARE_FINAL_TYPE(GstMjframeDec, gst_mjframe_dec, GST, MJFRAME_DEC, GstVideoDecoder)

typedef enum {
    OUTPUT_COPY,      /* downstream needs packed planes of the caps' size */
    OUTPUT_STRIDES,   /* GstVideoMeta: padded planes, meta of the visible size */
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

    /* Frame cutting: how far the adapter's bytes are walked, and whether
     * that point is inside entropy-coded data. */
    gsize parse_pos;
    gboolean parse_in_scan;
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

static const char *result_name(int32_t rc)
{
    switch (rc) {
    case DEC_ERR_SAMPLING: return "DEC_ERR_SAMPLING";
    case DEC_ERR_STREAM: return "DEC_ERR_STREAM";
    case DEC_ERR_MEMORY: return "DEC_ERR_MEMORY";
    case DEC_ERR_FAST_PATH: return "DEC_ERR_FAST_PATH";
    default: return "unknown result code";
    }
}

static const char *result_reason(int32_t rc)
{
    switch (rc) {
    case DEC_ERR_SAMPLING:
        return "sampling is not supported: only 4:2:0 and 4:2:2 YCbCr with three components";
    case DEC_ERR_STREAM: return "malformed, truncated or unsupported frame";
    case DEC_ERR_MEMORY: return "out of memory";
    case DEC_ERR_FAST_PATH: return "entropy-coded data ends early";
    default: return "unexpected failure";
    }
}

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
    if (!gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL))
        self->mode = OUTPUT_COPY;
    else if (gst_query_find_allocation_meta(query, GST_VIDEO_CROP_META_API_TYPE, NULL))
        self->mode = OUTPUT_CROP;
    else
        self->mode = OUTPUT_STRIDES;
    GST_DEBUG_OBJECT(self, "output mode %s",
                     self->mode == OUTPUT_COPY ? "copy"
                     : self->mode == OUTPUT_CROP ? "padded planes with crop"
                                                 : "padded planes with strides");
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

/* Describes the library's planes on buf; the visible picture is the top-left
 * width x height of them. */
static void add_metas(GstMjframeDec *self, GstBuffer *buf)
{
    gsize area = (gsize)self->aligned_width * (gsize)self->aligned_height;
    gsize offset[GST_VIDEO_MAX_PLANES] = {0, area, area + area / 4, 0};
    gint stride[GST_VIDEO_MAX_PLANES] = {self->aligned_width, self->aligned_width / 2,
                                         self->aligned_width / 2, 0};
    gboolean crop = self->mode == OUTPUT_CROP;
    gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                   crop ? (guint)self->aligned_width : (guint)self->width,
                                   crop ? (guint)self->aligned_height : (guint)self->height,
                                   3, offset, stride);
    if (crop) {
        GstVideoCropMeta *meta = gst_buffer_add_video_crop_meta(buf);
        meta->x = 0;
        meta->y = 0;
        meta->width = (guint)self->width;
        meta->height = (guint)self->height;
    }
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
 * so the warning message is posted here. */
static GstFlowReturn refuse(GstMjframeDec *self, GstVideoCodecFrame *frame, int32_t rc,
                            const char *call)
{
    GstFlowReturn ret = GST_FLOW_OK;
    gchar *text = g_strdup_printf("%s, frame dropped: %s (%d): %s",
                                  rc == DEC_ERR_SAMPLING ? "Unsupported JPEG sampling"
                                                         : "Failed to decode JPEG frame",
                                  result_name(rc), rc, result_reason(rc));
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
    return gst_video_decoder_have_frame(dec);

need_data:
    if (at_eos && avail > 0)
        gst_adapter_flush(adapter, avail);
    return GST_VIDEO_DECODER_FLOW_NEED_DATA;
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
    if (in.size > G_MAXINT32) {
        gst_buffer_unmap(frame->input_buffer, &in);
        return refuse(self, frame, DEC_ERR_STREAM, "size check");
    }
    int32_t size = (int32_t)in.size;
    int32_t buffer_size = 0, height = 0, width = 0, r1 = 0, r2 = 0, sampling = 0;
    int32_t rc = get_frame_properties(size, in.data, &buffer_size, &height, &width, &r1, &r2,
                                      &sampling);
    if (rc != DEC_OK) {
        gst_buffer_unmap(frame->input_buffer, &in);
        return refuse(self, frame, rc, "get_frame_properties");
    }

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
    if (self->mode != OUTPUT_COPY) {
        GstBuffer *out = acquire_padded(self);
        if (!out) {
            gst_buffer_unmap(frame->input_buffer, &in);
            return refuse(self, frame, DEC_ERR_MEMORY, "buffer pool");
        }
        GstMapInfo om;
        if (!gst_buffer_map(out, &om, GST_MAP_WRITE)) {
            gst_buffer_unref(out);
            gst_buffer_unmap(frame->input_buffer, &in);
            return refuse(self, frame, DEC_ERR_MEMORY, "output map");
        }
        rc = decode_frame(size, in.data, 0u, om.data);
        gst_buffer_unmap(out, &om);
        gst_buffer_unmap(frame->input_buffer, &in);
        if (rc != DEC_OK) {
            gst_buffer_unref(out);
            return refuse(self, frame, rc, "decode_frame");
        }
        add_metas(self, out);
        frame->output_buffer = out;
        return gst_video_decoder_finish_frame(dec, frame);
    }

    if (self->scratch_size < (gsize)buffer_size) {
        g_free(self->scratch);
        self->scratch = g_try_malloc((gsize)buffer_size);
        self->scratch_size = self->scratch ? (gsize)buffer_size : 0;
        if (!self->scratch) {
            gst_buffer_unmap(frame->input_buffer, &in);
            return refuse(self, frame, DEC_ERR_MEMORY, "scratch allocation");
        }
    }
    rc = decode_frame(size, in.data, 0u, self->scratch);
    gst_buffer_unmap(frame->input_buffer, &in);
    if (rc != DEC_OK)
        return refuse(self, frame, rc, "decode_frame");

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
