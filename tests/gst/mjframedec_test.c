/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Pipeline tests of mjframedec. Every decoded picture is checked byte for
 * byte against the library's own decoding of the same JPEG, cropped to the
 * visible size, for each answer downstream can give to the allocation query
 * (no metas, GstVideoMeta alone, GstVideoMeta with GstVideoCropMeta), which
 * the test gives by answering appsink's query itself. Only the last may get
 * the library's padded planes; the others must get the caps' own layout,
 * as y4menc reads it whatever the metas say.
 *
 * Clips are made at run time: the sample AVI as shipped and with damaged
 * frames, FFmpeg's 4:2:0 frames of several sizes and jpegenc's 4:2:2,
 * 4:4:4, grey and 4:1:1 frames, joined into one multipart stream.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <mjframe.h>

#include "api/inspect.h"

typedef enum { MODE_COPY, MODE_VIDEO_META, MODE_CROP, MODE_COUNT } Mode;
static const char *const mode_names[MODE_COUNT] = {"no metas", "video meta", "video and crop meta"};

static char *work_dir;

typedef struct {
    GPtrArray *samples; /* GstSample */
    GPtrArray *warnings; /* gchar*: message text and debug */
    gchar *error;        /* first error, NULL when the pipeline reached EOS */
} Run;

static void run_clear(Run *run)
{
    g_ptr_array_unref(run->samples);
    g_ptr_array_unref(run->warnings);
    g_free(run->error);
}

static GstPadProbeReturn answer_allocation(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    (void)pad;
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    Mode mode = (Mode)GPOINTER_TO_INT(data);
    if (mode != MODE_COPY)
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
    if (mode == MODE_CROP)
        gst_query_add_allocation_meta(query, GST_VIDEO_CROP_META_API_TYPE, NULL);
    return GST_PAD_PROBE_HANDLED;
}

static GstFlowReturn on_sample(GstAppSink *sink, gpointer data)
{
    GPtrArray *samples = data;
    g_ptr_array_add(samples, gst_app_sink_pull_sample(sink));
    return GST_FLOW_OK;
}

/* Runs desc (its last element an appsink named "sink") to EOS or error.
 * mode < 0 leaves appsink's allocation answer alone. */
static Run run_pipeline(const char *desc, int mode)
{
    Run run = {g_ptr_array_new_with_free_func((GDestroyNotify)gst_sample_unref),
               g_ptr_array_new_with_free_func(g_free), NULL};
    GError *err = NULL;
    GstElement *pipeline = gst_parse_launch(desc, &err);
    g_assert_no_error(err);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_assert_nonnull(sink);
    g_object_set(sink, "sync", FALSE, NULL);
    GstAppSinkCallbacks callbacks = {0};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, run.samples, NULL);
    if (mode >= 0) {
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer_allocation,
                          GINT_TO_POINTER(mode), NULL);
        gst_object_unref(pad);
    }
    gst_object_unref(sink);

    g_assert_cmpint(gst_element_set_state(pipeline, GST_STATE_PLAYING), !=,
                    GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus(pipeline);
    for (;;) {
        GstMessage *msg = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
        g_assert_nonnull(msg);
        GstMessageType type = GST_MESSAGE_TYPE(msg);
        if (type == GST_MESSAGE_WARNING || type == GST_MESSAGE_ERROR) {
            GError *e = NULL;
            gchar *debug = NULL;
            if (type == GST_MESSAGE_WARNING)
                gst_message_parse_warning(msg, &e, &debug);
            else
                gst_message_parse_error(msg, &e, &debug);
            gchar *text = g_strdup_printf("%s | %s", e->message, debug ? debug : "");
            g_error_free(e);
            g_free(debug);
            if (type == GST_MESSAGE_WARNING) {
                g_ptr_array_add(run.warnings, text);
            } else {
                run.error = text;
                gst_message_unref(msg);
                /* Upstream sends EOS after an error: whatever the element
                 * pushes after its error must have arrived by then. */
                msg = gst_bus_timed_pop_filtered(bus, GST_SECOND, GST_MESSAGE_EOS);
                if (msg)
                    gst_message_unref(msg);
                break;
            }
        }
        gst_message_unref(msg);
        if (type == GST_MESSAGE_EOS)
            break;
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return run;
}

/* The JPEG buffers a pipeline ending in "appsink name=sink" delivers. */
static GPtrArray *jpeg_buffers(const char *desc)
{
    Run run = run_pipeline(desc, -1);
    g_assert_null(run.error);
    GPtrArray *buffers = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    for (guint i = 0; i < run.samples->len; i++)
        g_ptr_array_add(buffers, gst_buffer_ref(gst_sample_get_buffer(run.samples->pdata[i])));
    run_clear(&run);
    return buffers;
}

typedef struct {
    int width, height, sampling;
    guint8 *planes; /* the library's output, padded */
    int aligned_width, aligned_height;
} Reference;

static Reference reference_decode(GstBuffer *jpeg)
{
    Reference ref = {0};
    GstMapInfo map;
    g_assert_true(gst_buffer_map(jpeg, &map, GST_MAP_READ));
    int32_t size, h, w, r1, r2, s;
    g_assert_cmpint(get_frame_properties((int32_t)map.size, map.data, &size, &h, &w, &r1, &r2, &s),
                    ==, DEC_OK);
    ref.planes = g_malloc(size);
    g_assert_cmpint(decode_frame((int32_t)map.size, map.data, 0u, ref.planes), ==, DEC_OK);
    gst_buffer_unmap(jpeg, &map);
    ref.width = w;
    ref.height = h;
    ref.sampling = s;
    ref.aligned_width = (w + 15) / 16 * 16;
    ref.aligned_height = size * 2 / 3 / ref.aligned_width;
    return ref;
}

/* Checks one output sample against the library's decoding of jpeg: caps,
 * metas of the mode, and every visible byte. */
static void check_sample(GstSample *sample, GstBuffer *jpeg, Mode mode, guint index)
{
    Reference ref = reference_decode(jpeg);
    GstVideoInfo info;
    g_assert_true(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    g_assert_cmpint(GST_VIDEO_INFO_FORMAT(&info), ==, GST_VIDEO_FORMAT_I420);
    g_assert_cmpint(GST_VIDEO_INFO_WIDTH(&info), ==, ref.width);
    g_assert_cmpint(GST_VIDEO_INFO_HEIGHT(&info), ==, ref.height);
    g_assert_true(gst_video_colorimetry_matches(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT601));
    g_assert_cmpint(info.colorimetry.range, ==, GST_VIDEO_COLOR_RANGE_16_235);

    GstBuffer *buf = gst_sample_get_buffer(sample);
    GstVideoMeta *vmeta = gst_buffer_get_video_meta(buf);
    GstVideoCropMeta *crop = gst_buffer_get_video_crop_meta(buf);
    switch (mode) {
    case MODE_COPY:
    case MODE_VIDEO_META:
        g_assert_null(crop);
        break;
    case MODE_CROP:
        g_assert_nonnull(vmeta);
        g_assert_nonnull(crop);
        g_assert_cmpint(vmeta->width, ==, ref.aligned_width);
        g_assert_cmpint(vmeta->height, ==, ref.aligned_height);
        g_assert_cmpint(crop->x, ==, 0);
        g_assert_cmpint(crop->y, ==, 0);
        g_assert_cmpint(crop->width, ==, ref.width);
        g_assert_cmpint(crop->height, ==, ref.height);
        /* No copy: the buffer is the library's whole output. */
        g_assert_cmpuint(gst_buffer_get_size(buf), ==,
                         (gsize)ref.aligned_width * ref.aligned_height * 3 / 2);
        break;
    default:
        g_assert_not_reached();
    }

    /* As a downstream that honours the metas reads it, and, where it was
     * given no crop meta, as one that reads the bytes by the caps' layout. */
    GstVideoFrame frame;
    g_assert_true(gst_video_frame_map(&frame, &info, buf, GST_MAP_READ));
    GstMapInfo raw;
    g_assert_true(gst_buffer_map(buf, &raw, GST_MAP_READ));
    if (mode != MODE_CROP)
        g_assert_cmpuint(raw.size, >=, GST_VIDEO_INFO_SIZE(&info));
    gsize area = (gsize)ref.aligned_width * ref.aligned_height;
    const guint8 *planes[3] = {ref.planes, ref.planes + area, ref.planes + area + area / 4};
    for (int p = 0; p < 3; p++) {
        int rows = p ? (ref.height + 1) / 2 : ref.height;
        int cols = p ? (ref.width + 1) / 2 : ref.width;
        int ref_stride = p ? ref.aligned_width / 2 : ref.aligned_width;
        const guint8 *got = GST_VIDEO_FRAME_PLANE_DATA(&frame, p);
        int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        const guint8 *by_caps = raw.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
        int caps_stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
        for (int r = 0; r < rows; r++) {
            const guint8 *want = planes[p] + (gsize)r * ref_stride;
            if (memcmp(got + (gsize)r * stride, want, cols) != 0)
                g_error("frame %u (%dx%d, %s): plane %d row %d differs from the library's",
                        index, ref.width, ref.height, mode_names[mode], p, r);
            if (mode != MODE_CROP && memcmp(by_caps + (gsize)r * caps_stride, want, cols) != 0)
                g_error("frame %u (%dx%d, %s): plane %d row %d, read by the caps' layout, "
                        "differs from the library's",
                        index, ref.width, ref.height, mode_names[mode], p, r);
        }
    }
    gst_buffer_unmap(buf, &raw);
    gst_video_frame_unmap(&frame);
    g_free(ref.planes);
}

static gchar *avi_source(const char *path)
{
    return g_strdup_printf("filesrc location=\"%s\" ! avidemux", path);
}

static void test_avi_identical(void)
{
    gchar *src = avi_source(MJFRAME_SAMPLE_AVI);
    gchar *desc = g_strdup_printf("%s ! appsink name=sink", src);
    GPtrArray *jpegs = jpeg_buffers(desc);
    g_free(desc);
    g_assert_cmpuint(jpegs->len, ==, 100);
    desc = g_strdup_printf("%s ! mjframedec ! appsink name=sink", src);
    for (int mode = 0; mode < MODE_COUNT; mode++) {
        Run run = run_pipeline(desc, mode);
        g_assert_null(run.error);
        g_assert_cmpuint(run.warnings->len, ==, 0);
        g_assert_cmpuint(run.samples->len, ==, jpegs->len);
        for (guint i = 0; i < jpegs->len; i++) {
            GstBuffer *out = gst_sample_get_buffer(run.samples->pdata[i]);
            g_assert_cmpuint(GST_BUFFER_PTS(out), ==, GST_BUFFER_PTS((GstBuffer *)jpegs->pdata[i]));
            check_sample(run.samples->pdata[i], jpegs->pdata[i], (Mode)mode, i);
        }
        run_clear(&run);
    }
    g_free(desc);
    g_free(src);
    g_ptr_array_unref(jpegs);
}

/* Demuxers that parse their frames link straight to the element whatever
 * colorimetry their JPEG caps carry (matroskademux says 1:0:0:0, full range),
 * and every frame comes out. */
static void test_demuxers_link(void)
{
    static const struct {
        const char *ext, *demux;
    } cases[] = {{"mkv", "matroskademux"}, {"avi", "avidemux"}, {"mov", "qtdemux"}};
    for (gsize i = 0; i < G_N_ELEMENTS(cases); i++) {
        gchar *path = g_strdup_printf("%s/link.%s", work_dir, cases[i].ext);
        gchar *cmd = g_strdup_printf("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=25 "
                                     "-frames:v 5 -c:v mjpeg -pix_fmt yuvj420p \"%s\"", path);
        g_assert_cmpint(system(cmd), ==, 0);
        gchar *desc = g_strdup_printf("filesrc location=\"%s\" ! %s ! mjframedec ! appsink name=sink",
                                      path, cases[i].demux);
        Run run = run_pipeline(desc, MODE_COPY);
        g_test_message("%s: %u frames, error %s", cases[i].demux, run.samples->len,
                       run.error ? run.error : "none");
        g_assert_null(run.error);
        g_assert_cmpuint(run.samples->len, ==, 5);
        run_clear(&run);
        g_free(desc);
        g_free(cmd);
        g_unlink(path);
        g_free(path);
    }
}

static double plane_psnr(GstVideoFrame *a, GstVideoFrame *b, int p)
{
    int rows = GST_VIDEO_FRAME_COMP_HEIGHT(a, p), cols = GST_VIDEO_FRAME_COMP_WIDTH(a, p);
    double sum = 0;
    for (int r = 0; r < rows; r++) {
        const guint8 *x = (const guint8 *)GST_VIDEO_FRAME_PLANE_DATA(a, p) +
                          (gsize)r * GST_VIDEO_FRAME_PLANE_STRIDE(a, p);
        const guint8 *y = (const guint8 *)GST_VIDEO_FRAME_PLANE_DATA(b, p) +
                          (gsize)r * GST_VIDEO_FRAME_PLANE_STRIDE(b, p);
        for (int c = 0; c < cols; c++)
            sum += (double)(x[c] - y[c]) * (x[c] - y[c]);
    }
    double mse = sum / ((double)rows * cols);
    return mse == 0 ? 99.0 : 10.0 * log10(255.0 * 255.0 / mse);
}

static void test_avi_vs_jpegdec(void)
{
    gchar *src = avi_source(MJFRAME_SAMPLE_AVI);
    gchar *ours = g_strdup_printf("%s ! mjframedec ! appsink name=sink", src);
    /* videoconvert 1.22 keeps jpegdec's full range on I420 to I420, whatever
     * the caps say; through RGB it converts. */
    gchar *peer = g_strdup_printf("%s ! jpegdec ! videoconvert ! video/x-raw,format=RGBx ! "
                                  "videoconvert ! video/x-raw,format=I420,colorimetry=bt601 ! "
                                  "appsink name=sink",
                                  src);
    Run a = run_pipeline(ours, -1), b = run_pipeline(peer, -1);
    g_assert_null(a.error);
    g_assert_null(b.error);
    g_assert_cmpuint(a.samples->len, ==, 100);
    g_assert_cmpuint(b.samples->len, ==, a.samples->len);
    double least[3] = {99, 99, 99};
    for (guint i = 0; i < a.samples->len; i++) {
        GstVideoInfo ia, ib;
        g_assert_true(gst_video_info_from_caps(&ia, gst_sample_get_caps(a.samples->pdata[i])));
        g_assert_true(gst_video_info_from_caps(&ib, gst_sample_get_caps(b.samples->pdata[i])));
        g_assert_cmpint(ib.colorimetry.range, ==, GST_VIDEO_COLOR_RANGE_16_235);
        g_assert_cmpint(ia.width, ==, ib.width);
        g_assert_cmpint(ia.height, ==, ib.height);
        GstVideoFrame fa, fb;
        g_assert_true(gst_video_frame_map(&fa, &ia, gst_sample_get_buffer(a.samples->pdata[i]),
                                          GST_MAP_READ));
        g_assert_true(gst_video_frame_map(&fb, &ib, gst_sample_get_buffer(b.samples->pdata[i]),
                                          GST_MAP_READ));
        for (int p = 0; p < 3; p++) {
            double psnr = plane_psnr(&fa, &fb, p);
            if (psnr < least[p])
                least[p] = psnr;
        }
        gst_video_frame_unmap(&fa);
        gst_video_frame_unmap(&fb);
    }
    g_test_message("least PSNR against jpegdec ! videoconvert: Y %.1f, U %.1f, V %.1f dB",
                   least[0], least[1], least[2]);
    for (int p = 0; p < 3; p++)
        g_assert_cmpfloat(least[p], >=, 40.0);
    run_clear(&a);
    run_clear(&b);
    g_free(ours);
    g_free(peer);
    g_free(src);
}

static void test_caps(void)
{
    gchar *src = avi_source(MJFRAME_SAMPLE_AVI);
    gchar *desc = g_strdup_printf("%s ! appsink name=sink", src);
    Run in = run_pipeline(desc, -1);
    g_free(desc);
    desc = g_strdup_printf("%s ! mjframedec ! appsink name=sink", src);
    Run out = run_pipeline(desc, -1);
    g_free(desc);
    g_assert_cmpuint(out.samples->len, >, 0);
    GstStructure *ic = gst_caps_get_structure(gst_sample_get_caps(in.samples->pdata[0]), 0);
    GstStructure *oc = gst_caps_get_structure(gst_sample_get_caps(out.samples->pdata[0]), 0);
    g_assert_cmpstr(gst_structure_get_name(oc), ==, "video/x-raw");
    g_assert_cmpstr(gst_structure_get_string(oc, "format"), ==, "I420");
    g_assert_cmpstr(gst_structure_get_string(oc, "colorimetry"), ==, "bt601");
    int w, h, in_n, in_d, n, d;
    g_assert_true(gst_structure_get_int(oc, "width", &w));
    g_assert_true(gst_structure_get_int(oc, "height", &h));
    g_assert_cmpint(w, ==, 640);
    g_assert_cmpint(h, ==, 360);
    g_assert_true(gst_structure_get_fraction(ic, "framerate", &in_n, &in_d));
    g_assert_true(gst_structure_get_fraction(oc, "framerate", &n, &d));
    g_assert_cmpint(n * in_d, ==, in_n * d);
    g_assert_cmpint(n, >, 0);
    g_assert_true(gst_structure_get_fraction(oc, "pixel-aspect-ratio", &n, &d));
    g_assert_cmpint(n, ==, d);
    run_clear(&in);
    run_clear(&out);
    g_free(src);
}

/* --- made clips ----------------------------------------------------------- */

static void run_command(const char *cmd)
{
    gint status = 0;
    GError *err = NULL;
    gchar *out = NULL, *errout = NULL;
    if (!g_spawn_command_line_sync(cmd, &out, &errout, &status, &err) ||
        !g_spawn_check_wait_status(status, NULL))
        g_error("%s failed: %s%s", cmd, err ? err->message : "", errout ? errout : "");
    g_free(out);
    g_free(errout);
}

/* JPEG frames from FFmpeg's encoder in a pixel format: yuvj420p, yuvj422p
 * (FFmpeg's 4:2:2 layout, luma 2x2 and chroma 1x2), or yuv420p, which
 * FFmpeg marks with its CS=ITU601 comment (limited-range input). */
static GPtrArray *ffmpeg_frames_of(const char *pix_fmt, int width, int height, int count)
{
    gchar *pattern = g_strdup_printf("%s/ff_%s_%dx%d_%%02d.jpg", work_dir, pix_fmt, width, height);
    gchar *cmd = g_strdup_printf("ffmpeg -v error -y -f lavfi -i testsrc=size=%dx%d:rate=25 "
                                 "-frames:v %d -c:v mjpeg -pix_fmt %s -strict -1 -q:v 3 %s",
                                 width, height, count, pix_fmt, pattern);
    run_command(cmd);
    GPtrArray *frames = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    for (int i = 1; i <= count; i++) {
        gchar *name = g_strdup_printf(pattern, i);
        gchar *data;
        gsize size;
        g_assert_true(g_file_get_contents(name, &data, &size, NULL));
        g_ptr_array_add(frames, gst_buffer_new_wrapped(data, size));
        g_free(name);
    }
    g_free(cmd);
    g_free(pattern);
    return frames;
}

static GPtrArray *ffmpeg_frames(int width, int height, int count)
{
    return ffmpeg_frames_of("yuvj420p", width, height, count);
}

/* JPEG frames from jpegenc (libjpeg), in a raw format of its own sampling:
 * Y42B gives 4:2:2 (luma 2x1), Y444 gives 4:4:4, GRAY8 grey, Y41B 4:1:1. */
static GPtrArray *jpegenc_frames(const char *format, int width, int height, int count)
{
    gchar *desc = g_strdup_printf("videotestsrc num-buffers=%d pattern=smpte ! "
                                  "video/x-raw,format=%s,width=%d,height=%d,framerate=25/1 ! "
                                  "jpegenc ! appsink name=sink",
                                  count, format, width, height);
    GPtrArray *frames = jpeg_buffers(desc);
    g_free(desc);
    g_assert_cmpuint(frames->len, ==, (guint)count);
    return frames;
}

static void append(GPtrArray *to, GPtrArray *from)
{
    for (guint i = 0; i < from->len; i++)
        g_ptr_array_add(to, gst_buffer_ref(from->pdata[i]));
    g_ptr_array_unref(from);
}

/* Writes the frames into one file: as a multipart stream, as an MJPEG
 * camera serves it over HTTP, or back to back with junk between them, as a
 * plain Motion-JPEG file or a camera's raw output. */
static gchar *write_stream(GPtrArray *frames, const char *name, gboolean multipart)
{
    gchar *path = g_build_filename(work_dir, name, NULL);
    FILE *f = fopen(path, "wb");
    g_assert_nonnull(f);
    for (guint i = 0; i < frames->len; i++) {
        GstMapInfo map;
        g_assert_true(gst_buffer_map(frames->pdata[i], &map, GST_MAP_READ));
        if (multipart)
            fprintf(f, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                    map.size);
        else if (i % 2)
            fwrite("\0\xff\xff\xd8junk", 1, 8, f);
        g_assert_cmpuint(fwrite(map.data, 1, map.size, f), ==, map.size);
        if (multipart)
            fputs("\r\n", f);
        gst_buffer_unmap(frames->pdata[i], &map);
    }
    g_assert_cmpint(fclose(f), ==, 0);
    return path;
}

/* Multipart: whole frames from multipartdemux. Plain: the element cuts the
 * frames from blocks that split them anywhere. */
static gchar *stream_pipeline(const char *path, gboolean multipart, const char *props)
{
    if (multipart)
        return g_strdup_printf("filesrc location=\"%s\" ! multipartdemux boundary=frame ! "
                               "image/jpeg ! mjframedec %s ! appsink name=sink",
                               path, props);
    return g_strdup_printf("filesrc location=\"%s\" blocksize=997 ! mjframedec %s ! "
                           "appsink name=sink",
                           path, props);
}

/* A packet of two fields: the first goes to the odd lines of the frame, the
 * second to the even ones, chroma rows too, each as the library decodes it
 * alone. */
static void check_woven(GstSample *sample, GstBuffer *first, GstBuffer *second, Mode mode,
                        guint index)
{
    Reference field[2] = {reference_decode(first), reference_decode(second)};
    GstVideoInfo info;
    g_assert_true(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    g_assert_cmpint(GST_VIDEO_INFO_WIDTH(&info), ==, field[0].width);
    g_assert_cmpint(GST_VIDEO_INFO_HEIGHT(&info), ==, 2 * field[0].height);
    GstBuffer *buf = gst_sample_get_buffer(sample);
    if (mode == MODE_CROP) {
        /* Padded planes: twice a field's, padding rows woven too. */
        GstVideoMeta *vmeta = gst_buffer_get_video_meta(buf);
        g_assert_nonnull(vmeta);
        g_assert_cmpint(vmeta->height, ==, 2 * field[0].aligned_height);
        g_assert_cmpint(gst_buffer_get_video_crop_meta(buf)->height, ==, 2 * field[0].height);
    }
    GstVideoFrame frame;
    g_assert_true(gst_video_frame_map(&frame, &info, buf, GST_MAP_READ));
    for (int f = 0; f < 2; f++) {
        const Reference *ref = &field[f];
        gsize area = (gsize)ref->aligned_width * ref->aligned_height;
        const guint8 *planes[3] = {ref->planes, ref->planes + area, ref->planes + area + area / 4};
        for (int p = 0; p < 3; p++) {
            int rows = p ? (ref->height + 1) / 2 : ref->height;
            int cols = p ? (ref->width + 1) / 2 : ref->width;
            int ref_stride = p ? ref->aligned_width / 2 : ref->aligned_width;
            const guint8 *got = GST_VIDEO_FRAME_PLANE_DATA(&frame, p);
            int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
            for (int r = 0; r < rows; r++) {
                if (memcmp(got + (gsize)(2 * r + (f == 0)) * stride, planes[p] + (gsize)r * ref_stride,
                           cols) != 0)
                    g_error("frame %u (%s): plane %d row %d of field %d differs from the library's",
                            index, mode_names[mode], p, r, f);
            }
        }
        g_free(field[f].planes);
    }
    gst_video_frame_unmap(&frame);
}

static GstBuffer *joined(GstBuffer *a, GstBuffer *b)
{
    return gst_buffer_append(gst_buffer_copy_deep(a), gst_buffer_copy_deep(b));
}

/* Two fields of 40 lines per packet, in a track of 80-line frames: whole
 * packets (multipartdemux, then the caps a demuxer gives), or cut here from
 * a plain stream whose caps give the height. The pair with a damaged second
 * field is dropped whole; without a frame height each image is a frame. */
static void test_fields_woven(void)
{
    GPtrArray *fields = ffmpeg_frames(64, 40, 6);
    GstBuffer *damaged = gst_buffer_copy_deep(fields->pdata[5]);
    GstMapInfo map;
    g_assert_true(gst_buffer_map(damaged, &map, GST_MAP_WRITE));
    for (gsize j = 2; j + 1 < map.size; j++) {
        if (map.data[j] == 0xff && map.data[j + 1] == 0xc0) {
            map.data[j + 1] = 0xc1;
            break;
        }
    }
    gst_buffer_unmap(damaged, &map);
    GPtrArray *packets = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    g_ptr_array_add(packets, joined(fields->pdata[0], fields->pdata[1]));
    g_ptr_array_add(packets, joined(fields->pdata[4], damaged));
    g_ptr_array_add(packets, joined(fields->pdata[2], fields->pdata[3]));
    gst_buffer_unref(damaged);
    gchar *multi = write_stream(packets, "fields.multipart", TRUE);
    gchar *plain = write_stream(packets, "fields.mjpeg", FALSE);
    const char *caps = "image/jpeg,width=64,height=80,framerate=25/1";
    const char *threads[] = {"max-threads=1", "max-threads=3"};
    for (int t = 0; t < 2; t++) {
        gchar *descs[2] = {
            g_strdup_printf("filesrc location=\"%s\" ! multipartdemux boundary=frame ! "
                            "capssetter caps=\"%s,parsed=true\" ! mjframedec %s ! appsink name=sink",
                            multi, caps, threads[t]),
            g_strdup_printf("filesrc location=\"%s\" blocksize=97 ! %s ! mjframedec %s ! "
                            "appsink name=sink",
                            plain, caps, threads[t])};
        for (int d = 0; d < 2; d++) {
            for (int mode = 0; mode < MODE_COUNT; mode++) {
                Run run = run_pipeline(descs[d], mode);
                g_assert_null(run.error);
                g_assert_cmpuint(run.warnings->len, ==, 1);
                g_assert_nonnull(strstr(run.warnings->pdata[0], "(the second of two fields)"));
                g_assert_cmpuint(run.samples->len, ==, 2);
                check_woven(run.samples->pdata[0], fields->pdata[0], fields->pdata[1], (Mode)mode, 0);
                check_woven(run.samples->pdata[1], fields->pdata[2], fields->pdata[3], (Mode)mode, 2);
                run_clear(&run);
            }
            g_free(descs[d]);
        }
    }
    /* A bare stream has no frame height: every image is a frame. */
    gchar *bare = stream_pipeline(plain, FALSE, "");
    Run run = run_pipeline(bare, MODE_COPY);
    g_assert_cmpuint(run.samples->len, ==, 5);
    check_sample(run.samples->pdata[0], fields->pdata[0], MODE_COPY, 0);
    run_clear(&run);
    g_free(bare);
    g_free(multi);
    g_free(plain);
    g_ptr_array_unref(packets);
    g_ptr_array_unref(fields);
}

static void test_size_and_sampling_change(void)
{
    GPtrArray *frames = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    append(frames, ffmpeg_frames(320, 240, 2));
    append(frames, ffmpeg_frames(176, 144, 2));
    /* Same size, other sampling: other padded planes (56 rows, not 64). */
    append(frames, jpegenc_frames("Y42B", 100, 50, 2));
    append(frames, ffmpeg_frames(100, 50, 2));
    append(frames, ffmpeg_frames(321, 179, 2));
    /* FFmpeg's 4:2:2: padded planes of 4:2:0 (64 rows for 50). */
    append(frames, ffmpeg_frames_of("yuvj422p", 100, 50, 2));
    append(frames, ffmpeg_frames_of("yuvj422p", 321, 179, 2));
    /* 4:4:4 and grey: 8-row MCUs, 8 columns wide (321: an odd count). */
    append(frames, jpegenc_frames("Y444", 321, 179, 2));
    append(frames, jpegenc_frames("GRAY8", 321, 179, 2));
    append(frames, ffmpeg_frames_of("yuvj444p", 100, 50, 2));
    /* With frames in flight, each change first pushes those before it. */
    static const char *const threads[] = {"max-threads=1", "max-threads=4"};
    for (guint t = 0; t < 2 * G_N_ELEMENTS(threads); t++) {
        gboolean multipart = t % 2;
        gchar *path = write_stream(frames, "changes.mjpg", multipart);
        gchar *desc = stream_pipeline(path, multipart, threads[t / 2]);
        for (int mode = 0; mode < MODE_COUNT; mode++) {
            Run run = run_pipeline(desc, mode);
            if (run.error)
                g_error("%s: %s", desc, run.error);
            g_assert_cmpuint(run.warnings->len, ==, 0);
            g_assert_cmpuint(run.samples->len, ==, frames->len);
            int sampling_seen[2] = {0, 0};
            for (guint i = 0; i < frames->len; i++) {
                check_sample(run.samples->pdata[i], frames->pdata[i], (Mode)mode, i);
                Reference ref = reference_decode(frames->pdata[i]);
                sampling_seen[ref.sampling] = 1;
                g_free(ref.planes);
            }
            g_assert_true(sampling_seen[0] && sampling_seen[1]);
            run_clear(&run);
        }
        g_free(desc);
        g_free(path);
    }
    g_ptr_array_unref(frames);
}

static void test_sampling_refused(void)
{
    GPtrArray *frames = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    append(frames, ffmpeg_frames(160, 120, 1));
    append(frames, jpegenc_frames("Y41B", 160, 120, 1));
    append(frames, ffmpeg_frames(160, 120, 1));
    gchar *path = write_stream(frames, "with411.mjpg", TRUE);
    gchar *desc = stream_pipeline(path, TRUE, "max-errors=-1");
    Run run = run_pipeline(desc, -1);
    g_assert_null(run.error);
    g_assert_cmpuint(run.samples->len, ==, 2);
    check_sample(run.samples->pdata[0], frames->pdata[0], MODE_COPY, 0);
    check_sample(run.samples->pdata[1], frames->pdata[2], MODE_COPY, 2);
    g_assert_cmpuint(run.warnings->len, ==, 1);
    g_test_message("warning: %s", (char *)run.warnings->pdata[0]);
    /* The words the tool and the Python module give. */
    g_assert_nonnull(strstr(run.warnings->pdata[0],
                            "Unsupported JPEG sampling, frame dropped: DEC_ERR_SAMPLING: 4:1:1 "
                            "sampling (4x1, 1x1, 1x1) is not supported; to write 4:2:0: "));
    /* jpegenc's own way out is named among the others. */
    g_assert_nonnull(strstr(run.warnings->pdata[0],
                            "GStreamer video/x-raw,format=I420 before jpegenc"));
    run_clear(&run);
    g_free(desc);
    g_free(path);
    g_ptr_array_unref(frames);
}

/* jpegenc straight into the element, on the caps jpegenc picks itself from
 * videotestsrc (Y444, so 4:4:4) and on GRAY8: I420 out, the library's
 * picture. A tee keeps the JPEG frames the element was given. */
static void test_jpegenc_layouts(void)
{
    static const char *const caps[] = {"video/x-raw,width=97,height=41",
                                       "video/x-raw,format=GRAY8,width=97,height=41"};
    for (guint c = 0; c < G_N_ELEMENTS(caps); c++) {
        for (int mode = 0; mode < MODE_COUNT; mode++) {
            gchar *pattern = g_build_filename(work_dir, "jpegenc_%d.jpg", NULL);
            gchar *desc = g_strdup_printf(
                "videotestsrc num-buffers=3 pattern=ball ! %s ! jpegenc ! tee name=t ! queue ! "
                "multifilesink location=\"%s\" t. ! queue ! mjframedec ! appsink name=sink",
                caps[c], pattern);
            Run run = run_pipeline(desc, mode);
            if (run.error)
                g_error("%s: %s", desc, run.error);
            g_assert_cmpuint(run.warnings->len, ==, 0);
            g_assert_cmpuint(run.samples->len, ==, 3);
            for (guint i = 0; i < run.samples->len; i++) {
                gchar *name = g_strdup_printf(pattern, i);
                gchar *data = NULL;
                gsize size = 0;
                g_assert_true(g_file_get_contents(name, &data, &size, NULL));
                GstBuffer *jpeg = gst_buffer_new_wrapped(data, size);
                check_sample(run.samples->pdata[i], jpeg, (Mode)mode, i);
                gst_buffer_unref(jpeg);
                g_free(name);
            }
            run_clear(&run);
            g_free(desc);
            g_free(pattern);
        }
    }
}

/* FFmpeg's CS=ITU601 comment: every frame decodes, and one warning per
 * stream gives the note in the words of the tool and the Python module. */
static void test_itu601_note(void)
{
    GPtrArray *frames = ffmpeg_frames_of("yuv420p", 64, 48, 3);
    gchar *path = write_stream(frames, "itu601.mjpg", TRUE);
    gchar *desc = stream_pipeline(path, TRUE, "");
    Run run = run_pipeline(desc, -1);
    g_assert_null(run.error);
    g_assert_cmpuint(run.samples->len, ==, 3);
    for (guint i = 0; i < frames->len; i++)
        check_sample(run.samples->pdata[i], frames->pdata[i], MODE_COPY, i);
    g_assert_cmpuint(run.warnings->len, ==, 1);
    g_test_message("warning: %s", (char *)run.warnings->pdata[0]);
    gchar *expected = g_strdup_printf("%s | ", inspect_note_text(INSPECT_NOTE_ITU601));
    g_assert_true(g_str_has_prefix(run.warnings->pdata[0], expected));
    g_free(expected);
    run_clear(&run);
    g_free(desc);
    g_free(path);
    g_ptr_array_unref(frames);
}

/* Input that holds no JPEG frame, empty or not, ends the stream with an
 * error in the tool's words (GstVideoDecoder says nothing when no frame was
 * ever cut). */
static void test_no_frame(void)
{
    static const struct {
        const char *bytes;
        gssize size;
    } cases[] = {
        {"no JPEG frame in here, only text \xff\xd8", -1},
        {"", 0},
        {"\xff\xd8", 2},
    };
    for (gsize i = 0; i < G_N_ELEMENTS(cases); i++) {
        gchar *path = g_build_filename(work_dir, "no-frame.bin", NULL);
        g_assert_true(g_file_set_contents(path, cases[i].bytes, cases[i].size, NULL));
        gchar *desc = stream_pipeline(path, FALSE, "");
        Run run = run_pipeline(desc, -1);
        g_assert_nonnull(run.error);
        g_test_message("case %" G_GSIZE_FORMAT ", error: %s", i, run.error);
        g_assert_true(g_str_has_prefix(run.error, INSPECT_NO_FRAME_TEXT " | "));
        g_assert_cmpuint(run.samples->len, ==, 0);
        run_clear(&run);
        g_free(desc);
        g_free(path);
    }
}

/* A copy of the sample AVI with the frames listed (ascending, ending in -1)
 * damaged: their SOF0 marker becomes SOF1, which the library refuses
 * (DEC_ERR_STREAM). The AVI's chunk sizes stay, so avidemux still delivers
 * every frame. */
static gchar *damaged_avi(const int *damaged)
{
    gchar *data;
    gsize size;
    g_assert_true(g_file_get_contents(MJFRAME_SAMPLE_AVI, &data, &size, NULL));
    int frame = 0, next = 0;
    for (gsize i = 0; i + 3 < size && damaged[next] >= 0; i++) {
        if (memcmp(data + i, "\xff\xd8\xff", 3) != 0)
            continue;
        if (frame++ != damaged[next])
            continue;
        gsize j = i + 2;
        while (j + 1 < size && !((guint8)data[j] == 0xff && (guint8)data[j + 1] == 0xc0))
            j++;
        g_assert_cmpuint(j + 1, <, size);
        data[j + 1] = (char)0xc1;
        next++;
    }
    g_assert_cmpint(damaged[next], ==, -1);
    gchar *path = g_build_filename(work_dir, "damaged.avi", NULL);
    g_assert_true(g_file_set_contents(path, data, (gssize)size, NULL));
    g_free(data);
    return path;
}

static gboolean listed(const int *list, int index)
{
    for (; *list >= 0; list++)
        if (*list == index)
            return TRUE;
    return FALSE;
}

/* max-errors counts errors in a row: four damaged frames, at most two in a
 * row, pass with max-errors=2. */
static void test_errors_dropped(void)
{
    static const int damaged[] = {10, 20, 21, 30, -1};
    const guint count = 4;
    gchar *path = damaged_avi(damaged);
    gchar *src = avi_source(path);
    gchar *desc = g_strdup_printf("%s ! appsink name=sink", src);
    GPtrArray *jpegs = jpeg_buffers(desc);
    g_free(desc);
    g_assert_cmpuint(jpegs->len, ==, 100);
    desc = g_strdup_printf("%s ! mjframedec max-errors=2 ! appsink name=sink", src);
    for (int mode = 0; mode < MODE_COUNT; mode++) {
        Run run = run_pipeline(desc, mode);
        g_assert_null(run.error);
        g_assert_cmpuint(run.warnings->len, ==, count);
        for (guint k = 0; k < run.warnings->len; k++)
            g_assert_nonnull(strstr(run.warnings->pdata[k],
                                    "Failed to decode JPEG frame, frame dropped: DEC_ERR_STREAM: "
                                    "extended sequential JPEG (SOF1) is not supported"));
        g_assert_cmpuint(run.samples->len, ==, jpegs->len - count);
        /* The survivors, in order, each with its own timestamp and picture. */
        guint s = 0;
        for (guint i = 0; i < jpegs->len; i++) {
            if (listed(damaged, (int)i))
                continue;
            GstBuffer *out = gst_sample_get_buffer(run.samples->pdata[s]);
            g_assert_cmpuint(GST_BUFFER_PTS(out), ==, GST_BUFFER_PTS((GstBuffer *)jpegs->pdata[i]));
            check_sample(run.samples->pdata[s], jpegs->pdata[i], (Mode)mode, i);
            s++;
        }
        run_clear(&run);
    }
    g_free(desc);
    g_free(src);
    g_free(path);
    g_ptr_array_unref(jpegs);
}

/* Three damaged frames in a row with max-errors=2: the third ends the
 * pipeline with an error. */
static void test_errors_max(void)
{
    static const int damaged[] = {10, 40, 41, 42, -1};
    gchar *path = damaged_avi(damaged);
    gchar *src = avi_source(path);
    gchar *desc = g_strdup_printf("%s ! mjframedec max-errors=2 ! appsink name=sink", src);
    Run run = run_pipeline(desc, -1);
    g_assert_nonnull(run.error);
    g_test_message("error: %s", run.error);
    g_assert_nonnull(strstr(run.error, "DEC_ERR_STREAM"));
    g_assert_cmpuint(run.warnings->len, ==, 3);
    /* Every good frame before frame 42 arrived, nothing after it. */
    g_assert_cmpuint(run.samples->len, ==, 42 - 3);
    run_clear(&run);
    g_free(desc);
    g_free(src);
    g_free(path);
}

/* --- threads ---------------------------------------------------------------- */

/* A warning's or error's words without the element's path, which names the
 * pipeline: the message and the debug text's last line. */
static gchar *message_words(const char *text)
{
    const char *bar = strstr(text, " | ");
    const char *last = strrchr(text, '\n');
    if (!bar)
        return g_strdup(text);
    return g_strdup_printf("%.*s | %s", (int)(bar - text), text, last ? last + 1 : bar + 3);
}

static void assert_same_words(const char *want, const char *got, const char *what)
{
    gchar *a = message_words(want), *b = message_words(got);
    if (strcmp(a, b) != 0)
        g_error("%s: \"%s\", where one thread gave \"%s\"", what, b, a);
    g_free(a);
    g_free(b);
}

/* The same samples (caps, timestamps, flags, every byte), warnings and
 * error as `want`, the run on one thread. */
static void assert_same_run(const Run *want, const Run *got, const char *what)
{
    if ((want->error == NULL) != (got->error == NULL))
        g_error("%s: error \"%s\", where one thread gave \"%s\"", what,
                got->error ? got->error : "", want->error ? want->error : "");
    if (want->error)
        assert_same_words(want->error, got->error, what);
    g_assert_cmpuint(got->warnings->len, ==, want->warnings->len);
    for (guint i = 0; i < want->warnings->len; i++)
        assert_same_words(want->warnings->pdata[i], got->warnings->pdata[i], what);
    g_assert_cmpuint(got->samples->len, ==, want->samples->len);
    for (guint i = 0; i < want->samples->len; i++) {
        GstSample *sa = want->samples->pdata[i], *sb = got->samples->pdata[i];
        g_assert_true(gst_caps_is_equal(gst_sample_get_caps(sa), gst_sample_get_caps(sb)));
        GstBuffer *a = gst_sample_get_buffer(sa), *b = gst_sample_get_buffer(sb);
        g_assert_cmpuint(GST_BUFFER_PTS(b), ==, GST_BUFFER_PTS(a));
        g_assert_cmpuint(GST_BUFFER_DTS(b), ==, GST_BUFFER_DTS(a));
        g_assert_cmpuint(GST_BUFFER_DURATION(b), ==, GST_BUFFER_DURATION(a));
        g_assert_cmphex(GST_BUFFER_FLAGS(b), ==, GST_BUFFER_FLAGS(a));
        GstMapInfo ma, mb;
        g_assert_true(gst_buffer_map(a, &ma, GST_MAP_READ));
        g_assert_true(gst_buffer_map(b, &mb, GST_MAP_READ));
        g_assert_cmpuint(mb.size, ==, ma.size);
        if (memcmp(ma.data, mb.data, ma.size) != 0)
            g_error("%s: sample %u differs from one thread's", what, i);
        gst_buffer_unmap(a, &ma);
        gst_buffer_unmap(b, &mb);
    }
}

/* Every thread count gives what one thread gives, on a clip with damaged
 * frames: the frames in flight are pushed or dropped in input order, the
 * warnings come in that order, max-errors counts the same, and after the
 * error no frame that was in flight is pushed. The last frames are in
 * flight at EOS. */
static void test_threads_equal(void)
{
    static const struct {
        int damaged[5];
        gboolean fails;
    } cases[] = {
        {{3, 10, 11, 50, -1}, FALSE},
        {{10, 40, 41, 42, -1}, TRUE}, /* three in a row, over max-errors=2 */
    };
    static const char *const threads[] = {"2", "4", "0"};
    static const Mode modes[] = {MODE_COPY, MODE_CROP};
    for (guint c = 0; c < G_N_ELEMENTS(cases); c++) {
        gchar *path = damaged_avi(cases[c].damaged);
        gchar *src = avi_source(path);
        for (guint m = 0; m < G_N_ELEMENTS(modes); m++) {
            gchar *desc = g_strdup_printf("%s ! mjframedec max-errors=2 max-threads=1 ! "
                                          "appsink name=sink", src);
            Run one = run_pipeline(desc, modes[m]);
            g_free(desc);
            g_assert_true((one.error != NULL) == cases[c].fails);
            g_assert_cmpuint(one.warnings->len, ==, cases[c].fails ? 3 : 4);
            for (guint t = 0; t < G_N_ELEMENTS(threads); t++) {
                desc = g_strdup_printf("%s ! mjframedec max-errors=2 max-threads=%s ! "
                                       "appsink name=sink", src, threads[t]);
                Run run = run_pipeline(desc, modes[m]);
                gchar *what = g_strdup_printf("case %u, %s, max-threads=%s", c,
                                              mode_names[modes[m]], threads[t]);
                assert_same_run(&one, &run, what);
                g_free(what);
                run_clear(&run);
                g_free(desc);
            }
            run_clear(&one);
        }
        g_free(src);
        g_free(path);
    }
}

/* A flushing seek back while frames are in flight (appsink holds one
 * buffer, so the decoder is blocked with its window full): they are
 * dropped, and what follows is the frames from the seek target on, in
 * order. Seeking back, those frames would fall inside the new segment. */
static void test_threads_seek(void)
{
    gchar *src = avi_source(MJFRAME_SAMPLE_AVI);
    gchar *desc = g_strdup_printf("%s ! appsink name=sink", src);
    GPtrArray *jpegs = jpeg_buffers(desc);
    g_free(desc);
    const guint before = 60, target = 20;
    desc = g_strdup_printf("%s ! mjframedec max-threads=4 ! "
                           "appsink name=sink sync=false max-buffers=1",
                           src);
    GError *err = NULL;
    GstElement *pipeline = gst_parse_launch(desc, &err);
    g_assert_no_error(err);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_assert_cmpint(gst_element_set_state(pipeline, GST_STATE_PLAYING), !=,
                    GST_STATE_CHANGE_FAILURE);
    for (guint i = 0; i < before; i++) {
        GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        g_assert_nonnull(sample);
        g_assert_cmpuint(GST_BUFFER_PTS(gst_sample_get_buffer(sample)), ==,
                         GST_BUFFER_PTS((GstBuffer *)jpegs->pdata[i]));
        gst_sample_unref(sample);
    }
    g_assert_true(gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                          GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE,
                                          GST_BUFFER_PTS((GstBuffer *)jpegs->pdata[target])));
    guint next = target;
    GstSample *sample;
    while ((sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))) {
        g_assert_cmpuint(next, <, jpegs->len);
        g_assert_cmpuint(GST_BUFFER_PTS(gst_sample_get_buffer(sample)), ==,
                         GST_BUFFER_PTS((GstBuffer *)jpegs->pdata[next]));
        check_sample(sample, jpegs->pdata[next], MODE_COPY, next);
        gst_sample_unref(sample);
        next++;
    }
    g_assert_cmpuint(next, ==, jpegs->len);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
    g_assert_null(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    g_free(desc);
    g_free(src);
    g_ptr_array_unref(jpegs);
}

/* The latency the element adds to upstream's: a frame duration (25/1 here)
 * for each frame in flight after the first; none by default when upstream
 * is live, where the default keeps one thread. */
static void test_threads_latency(void)
{
    gchar *avi = avi_source(MJFRAME_SAMPLE_AVI);
    const char *live = "videotestsrc is-live=true ! "
                       "video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! jpegenc";
    guint cores = MIN(g_get_num_processors(), 256u);
    const struct {
        const char *src, *props;
        guint extra_frames;
    } cases[] = {
        {avi, "max-threads=1", 0},
        {avi, "max-threads=4", 3},
        {avi, "", cores - 1},
        {live, "", 0},
        {live, "max-threads=3", 2},
    };
    for (guint c = 0; c < G_N_ELEMENTS(cases); c++) {
        gchar *desc = g_strdup_printf("%s ! mjframedec name=dec %s ! appsink name=sink sync=false",
                                      cases[c].src, cases[c].props);
        GError *err = NULL;
        GstElement *pipeline = gst_parse_launch(desc, &err);
        g_assert_no_error(err);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
        g_assert_cmpint(gst_element_set_state(pipeline, GST_STATE_PLAYING), !=,
                        GST_STATE_CHANGE_FAILURE);
        GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        g_assert_nonnull(sample);
        gst_sample_unref(sample);
        GstPad *src_pad = gst_element_get_static_pad(dec, "src");
        GstPad *sink_pad = gst_element_get_static_pad(dec, "sink");
        GstQuery *ours = gst_query_new_latency(), *upstream = gst_query_new_latency();
        g_assert_true(gst_pad_query(src_pad, ours));
        g_assert_true(gst_pad_peer_query(sink_pad, upstream));
        GstClockTime min, up_min;
        gboolean is_live, up_live;
        gst_query_parse_latency(ours, &is_live, &min, NULL);
        gst_query_parse_latency(upstream, &up_live, &up_min, NULL);
        g_assert_cmpint(is_live, ==, up_live);
        g_assert_cmpint(up_live, ==, cases[c].src == live);
        g_test_message("%s%s: %" GST_TIME_FORMAT " over upstream's", cases[c].src == live ? "live, " : "",
                       cases[c].props[0] ? cases[c].props : "default", GST_TIME_ARGS(min - up_min));
        g_assert_cmpuint(min - up_min, ==, cases[c].extra_frames * (GST_SECOND / 25));
        gst_query_unref(ours);
        gst_query_unref(upstream);
        gst_object_unref(src_pad);
        gst_object_unref(sink_pad);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(dec);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        g_free(desc);
    }
    g_free(avi);
}

/* A copy of the frame that the library refuses: SOF0 becomes SOF1. */
static GstBuffer *damaged_copy(GstBuffer *jpeg)
{
    GstBuffer *copy = gst_buffer_copy_deep(jpeg);
    GstMapInfo map;
    g_assert_true(gst_buffer_map(copy, &map, GST_MAP_WRITE));
    gsize i = 2;
    while (i + 1 < map.size && !(map.data[i] == 0xff && map.data[i + 1] == 0xc0))
        i++;
    g_assert_cmpuint(i + 1, <, map.size);
    map.data[i + 1] = 0xc1;
    gst_buffer_unmap(copy, &map);
    return copy;
}

/* The frames pushed through a GstHarness from this thread, with a flush
 * before frame flush_at: the element's workers are the only other threads
 * (ThreadSanitizer's check runs this case). The output buffers, in order. */
static GPtrArray *harness_run(GPtrArray *frames, guint threads, guint flush_at, gboolean crop)
{
    GstHarness *h = gst_harness_new("mjframedec");
    g_object_set(h->element, "max-threads", threads, NULL);
    if (crop) {
        gst_harness_add_propose_allocation_meta(h, GST_VIDEO_META_API_TYPE, NULL);
        gst_harness_add_propose_allocation_meta(h, GST_VIDEO_CROP_META_API_TYPE, NULL);
    }
    gst_harness_set_src_caps_str(h, "image/jpeg, parsed=(boolean)true, framerate=(fraction)25/1");
    for (guint i = 0; i < frames->len; i++) {
        if (i == flush_at) {
            g_assert_true(gst_harness_push_event(h, gst_event_new_flush_start()));
            g_assert_true(gst_harness_push_event(h, gst_event_new_flush_stop(FALSE)));
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            g_assert_true(gst_harness_push_event(h, gst_event_new_segment(&segment)));
        }
        GstBuffer *buf = gst_buffer_copy(frames->pdata[i]);
        GST_BUFFER_PTS(buf) = i * (GST_SECOND / 25);
        GST_BUFFER_DURATION(buf) = GST_SECOND / 25;
        g_assert_cmpint(gst_harness_push(h, buf), ==, GST_FLOW_OK);
    }
    g_assert_true(gst_harness_push_event(h, gst_event_new_eos()));
    GPtrArray *out = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    GstBuffer *buf;
    while ((buf = gst_harness_try_pull(h)))
        g_ptr_array_add(out, buf);
    gst_harness_teardown(h);
    return out;
}

/* Frames of two sizes, three damaged (two in a row), through a harness:
 * with threads, the same buffers as on one thread, except that the flush
 * drops the frames then in flight, which are at most threads - 1 frames
 * just before it. */
static void test_threads_harness(void)
{
    GPtrArray *frames = g_ptr_array_new_with_free_func((GDestroyNotify)gst_buffer_unref);
    append(frames, ffmpeg_frames(160, 120, 12));
    append(frames, ffmpeg_frames(96, 64, 12));
    static const guint damaged[] = {5, 6, 15};
    for (guint d = 0; d < G_N_ELEMENTS(damaged); d++) {
        GstBuffer *bad = damaged_copy(frames->pdata[damaged[d]]);
        gst_buffer_unref(frames->pdata[damaged[d]]);
        frames->pdata[damaged[d]] = bad;
    }
    const guint flush_at = 18, threads = 4;
    for (int crop = 0; crop < 2; crop++) {
        GPtrArray *one = harness_run(frames, 1, flush_at, crop);
        g_assert_cmpuint(one->len, ==, frames->len - G_N_ELEMENTS(damaged));
        GPtrArray *many = harness_run(frames, threads, flush_at, crop);
        guint j = 0, lost = 0;
        for (guint i = 0; i < one->len; i++) {
            GstBuffer *a = one->pdata[i];
            GstBuffer *b = j < many->len ? many->pdata[j] : NULL;
            if (!b || GST_BUFFER_PTS(b) != GST_BUFFER_PTS(a)) {
                guint frame = (guint)(GST_BUFFER_PTS(a) / (GST_SECOND / 25));
                g_assert_cmpuint(frame, <, flush_at);
                g_assert_cmpuint(frame + threads - 1, >=, flush_at);
                lost++;
                continue;
            }
            GstMapInfo ma, mb;
            g_assert_true(gst_buffer_map(a, &ma, GST_MAP_READ));
            g_assert_true(gst_buffer_map(b, &mb, GST_MAP_READ));
            g_assert_cmpuint(mb.size, ==, ma.size);
            g_assert_cmpint(memcmp(ma.data, mb.data, ma.size), ==, 0);
            gst_buffer_unmap(a, &ma);
            gst_buffer_unmap(b, &mb);
            j++;
        }
        g_assert_cmpuint(j, ==, many->len);
        g_test_message("%s: %u frames in flight at the flush dropped", crop ? "crop" : "copy", lost);
        g_ptr_array_unref(one);
        g_ptr_array_unref(many);
    }
    g_ptr_array_unref(frames);
}

/* A downstream pool whose `fail_at`-th buffer is a flow error, as from a
 * pool that has gone away. */
typedef struct {
    GstBufferPool parent;
    guint served, fail_at;
} FailingPool;
typedef struct {
    GstBufferPoolClass parent_class;
} FailingPoolClass;
G_DEFINE_TYPE(FailingPool, failing_pool, GST_TYPE_BUFFER_POOL)

static GstFlowReturn failing_acquire(GstBufferPool *pool, GstBuffer **buffer,
                                     GstBufferPoolAcquireParams *params)
{
    FailingPool *self = (FailingPool *)pool;
    if (++self->served == self->fail_at)
        return GST_FLOW_ERROR;
    return GST_BUFFER_POOL_CLASS(failing_pool_parent_class)->acquire_buffer(pool, buffer, params);
}

static void failing_pool_class_init(FailingPoolClass *klass)
{
    GST_BUFFER_POOL_CLASS(klass)->acquire_buffer = failing_acquire;
}

static void failing_pool_init(FailingPool *self)
{
    (void)self;
}

static GstPadProbeReturn offer_pool(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    (void)pad;
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    gst_query_add_allocation_pool(query, data, 0, 0, 0);
    return GST_PAD_PROBE_HANDLED;
}

/* A flow error for a frame (downstream cannot give it a buffer) comes after
 * the frames before it went out, as on one thread, whatever the workers had
 * finished: none of them is left to go out afterwards, at EOS. */
static void test_threads_flow_error(void)
{
    GPtrArray *frames = ffmpeg_frames(160, 120, 12);
    const guint fail_at = 7;
    static const guint threads[] = {1, 4, 8};
    for (guint t = 0; t < G_N_ELEMENTS(threads); t++) {
        GstHarness *h = gst_harness_new("mjframedec");
        g_object_set(h->element, "max-threads", threads[t], NULL);
        FailingPool *pool = g_object_new(failing_pool_get_type(), NULL);
        pool->fail_at = fail_at;
        gst_pad_add_probe(h->sinkpad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, offer_pool, pool, NULL);
        gst_harness_set_src_caps_str(h, "image/jpeg, parsed=(boolean)true, framerate=(fraction)25/1");
        guint at_error = 0;
        GstFlowReturn ret = GST_FLOW_OK;
        for (guint i = 0; i < frames->len && ret == GST_FLOW_OK; i++) {
            GstBuffer *buf = gst_buffer_copy(frames->pdata[i]);
            GST_BUFFER_PTS(buf) = i * (GST_SECOND / 25);
            ret = gst_harness_push(h, buf);
            at_error = gst_harness_buffers_received(h);
        }
        g_assert_cmpint(ret, ==, GST_FLOW_ERROR);
        g_assert_true(gst_harness_push_event(h, gst_event_new_eos()));
        g_test_message("max-threads=%u: %u frames out at the error, %u after EOS", threads[t], at_error,
                       gst_harness_buffers_received(h));
        g_assert_cmpuint(at_error, ==, fail_at - 1);
        g_assert_cmpuint(gst_harness_buffers_received(h), ==, at_error);
        gst_harness_teardown(h);
        gst_object_unref(pool);
    }
    g_ptr_array_unref(frames);
}

#if defined(__SANITIZE_ADDRESS__)
static const gboolean address_sanitizer = TRUE; /* its shadow and quarantine defeat RSS bounds */
#else
static const gboolean address_sanitizer = FALSE;
#endif

static long peak_rss_kb(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/* A frame that never ends (a broken camera, a hostile HTTP source) is cut
 * at max-input-size and dropped with a warning that counts against
 * max-errors; the frames after it decode. Bytes are walked once, so time
 * and memory follow the cap, not the stream: without both, 96 MB in 4 KB
 * blocks took about 14 s and held the whole frame twice over. The limits
 * leave a wide margin for slow and instrumented builds. */
static void test_endless_frame(void)
{
    GPtrArray *frames = ffmpeg_frames(320, 240, 3);
    static const struct {
        guint endless_mb, cap_mb;
        const char *props;
        gboolean more_frames; /* the good frames after the endless one */
        guint samples;
        gboolean fails;
        const char *why;
    } cases[] = {
        {96, 32, "", TRUE, 3, FALSE, "max-input-size"},
        /* max-errors=0: the dropped frame is an error at once */
        {3, 1, "max-errors=0", TRUE, 1, TRUE, "max-input-size"},
        /* Under the cap and cut by the end of the input: the library
         * refuses it, as any cut frame. */
        {2, 32, "", FALSE, 1, FALSE, "DEC_ERR_STREAM"},
    };
    for (guint c = 0; c < G_N_ELEMENTS(cases); c++) {
        gchar *path = g_build_filename(work_dir, "endless.mjpg", NULL);
        FILE *f = fopen(path, "wb");
        g_assert_nonnull(f);
        GstMapInfo map;
        g_assert_true(gst_buffer_map(frames->pdata[0], &map, GST_MAP_READ));
        fwrite(map.data, 1, map.size, f);
        /* The first frame's headers and scan header, then entropy-coded
         * bytes without a marker. */
        gsize header = 0;
        for (gsize i = 2; i + 1 < map.size; i++) {
            if (map.data[i] == 0xff && map.data[i + 1] == 0xda) {
                header = i + 2 + (((gsize)map.data[i + 2] << 8) | map.data[i + 3]);
                break;
            }
        }
        g_assert_cmpuint(header, >, 0);
        fwrite(map.data, 1, header, f);
        gst_buffer_unmap(frames->pdata[0], &map);
        static guint8 block[1 << 20];
        for (gsize i = 0; i < sizeof block; i++)
            block[i] = (guint8)(i * 7 % 255);
        for (guint mb = 0; mb < cases[c].endless_mb; mb++)
            fwrite(block, 1, sizeof block, f);
        for (guint i = 1; cases[c].more_frames && i < frames->len; i++) {
            g_assert_true(gst_buffer_map(frames->pdata[i], &map, GST_MAP_READ));
            fwrite(map.data, 1, map.size, f);
            gst_buffer_unmap(frames->pdata[i], &map);
        }
        g_assert_cmpint(fclose(f), ==, 0);

        gchar *desc = g_strdup_printf("filesrc location=\"%s\" blocksize=4096 ! mjframedec "
                                      "max-input-size=%u %s ! appsink name=sink",
                                      path, cases[c].cap_mb << 20, cases[c].props);
        long rss_before = peak_rss_kb();
        gint64 start = g_get_monotonic_time();
        Run run = run_pipeline(desc, MODE_COPY);
        double seconds = (double)(g_get_monotonic_time() - start) / 1e6;
        long grown_mb = (peak_rss_kb() - rss_before) / 1024;
        g_test_message("%u MB endless frame, cap %u MB: %.2f s, peak RSS +%ld MB", cases[c].endless_mb,
                       cases[c].cap_mb, seconds, grown_mb);
        if (cases[c].fails) {
            g_assert_cmpuint(run.warnings->len, ==, 0);
            g_assert_nonnull(run.error);
            g_assert_nonnull(strstr(run.error, cases[c].why));
        } else {
            g_assert_null(run.error);
            g_assert_cmpuint(run.warnings->len, ==, 1);
            g_assert_nonnull(strstr(run.warnings->pdata[0], cases[c].why));
        }
        g_assert_cmpuint(run.samples->len, ==, cases[c].samples);
        for (guint i = 0; i < run.samples->len; i++)
            check_sample(run.samples->pdata[i], frames->pdata[i], MODE_COPY, i);
        g_assert_cmpfloat(seconds, <, 10.0);
        if (!address_sanitizer)
            g_assert_cmpint(grown_mb, <, 4 * (long)cases[c].cap_mb + 32);
        run_clear(&run);
        g_free(desc);
        g_unlink(path);
        g_free(path);
    }
    g_ptr_array_unref(frames);
}

/* One name per quantity: max-input-size bounds compressed bytes, with the
 * tool's default; the old name max-frame-size still sets it, with a
 * warning, so that stored pipelines keep working. */
static void test_input_size_names(void)
{
    GstElement *dec = gst_element_factory_make("mjframedec", NULL);
    g_assert_nonnull(dec);
    guint64 size = 0;
    g_object_get(dec, "max-input-size", &size, NULL);
    g_assert_cmpuint(size, ==, G_GUINT64_CONSTANT(256) << 20);
    GParamSpec *old = g_object_class_find_property(G_OBJECT_GET_CLASS(dec), "max-frame-size");
    g_assert_nonnull(old);
    g_assert_true((old->flags & G_PARAM_DEPRECATED) != 0);

    g_test_expect_message(NULL, G_LOG_LEVEL_WARNING, "*max-frame-size is deprecated*max-input-size*");
    g_object_set(dec, "max-frame-size", (guint64)4096, NULL);
    g_test_assert_expected_messages();
    g_object_get(dec, "max-input-size", &size, NULL);
    g_assert_cmpuint(size, ==, 4096);
    g_object_set(dec, "max-input-size", (guint64)8192, NULL);
    g_object_get(dec, "max-frame-size", &size, NULL);
    g_assert_cmpuint(size, ==, 8192);
    gst_object_unref(dec);
}

/* A frame dropped at max-input-size is passed over to its own end, by its
 * segments: the Exif thumbnail behind the cut, a whole JPEG inside APP1,
 * comes out as no frame, wherever the buffers split the stream. */
static void test_dropped_frame_hides_its_thumbnail(void)
{
    GPtrArray *frames = ffmpeg_frames(160, 120, 3);
    GPtrArray *thumbnail = ffmpeg_frames(64, 48, 1);
    GstMapInfo main_map, thumb_map;
    g_assert_true(gst_buffer_map(frames->pdata[0], &main_map, GST_MAP_READ));
    g_assert_true(gst_buffer_map(thumbnail->pdata[0], &thumb_map, GST_MAP_READ));
    /* SOI, APP1 "Exif" with 40000 bytes before the thumbnail, then the rest
     * of the first frame; cut at 20000 bytes, inside the padding. */
    const gsize pad = 40000;
    gsize app1_length = 2 + 6 + pad + thumb_map.size;
    g_assert_cmpuint(app1_length, <, 65536);
    gchar *path = g_build_filename(work_dir, "thumbnail.mjpg", NULL);
    FILE *f = fopen(path, "wb");
    g_assert_nonnull(f);
    const guint8 app1[] = {0xff, 0xd8, 0xff, 0xe1, (guint8)(app1_length >> 8), (guint8)app1_length,
                           'E', 'x', 'i', 'f', 0, 0};
    fwrite(app1, 1, sizeof app1, f);
    for (gsize i = 0; i < pad; i++)
        fputc(0, f);
    fwrite(thumb_map.data, 1, thumb_map.size, f);
    fwrite(main_map.data + 2, 1, main_map.size - 2, f);
    gst_buffer_unmap(thumbnail->pdata[0], &thumb_map);
    gst_buffer_unmap(frames->pdata[0], &main_map);
    for (guint i = 1; i < frames->len; i++) {
        GstMapInfo map;
        g_assert_true(gst_buffer_map(frames->pdata[i], &map, GST_MAP_READ));
        g_assert_cmpuint(map.size, <, 20000);
        fwrite(map.data, 1, map.size, f);
        gst_buffer_unmap(frames->pdata[i], &map);
    }
    g_assert_cmpint(fclose(f), ==, 0);

    static const guint blocksizes[] = {1, 100, 997, 4096, 1 << 20};
    for (guint b = 0; b < G_N_ELEMENTS(blocksizes); b++) {
        gchar *desc = g_strdup_printf("filesrc location=\"%s\" blocksize=%u ! mjframedec "
                                      "max-input-size=20000 ! appsink name=sink",
                                      path, blocksizes[b]);
        Run run = run_pipeline(desc, MODE_COPY);
        g_test_message("blocksize %u: %u frames", blocksizes[b], run.samples->len);
        g_assert_null(run.error);
        g_assert_cmpuint(run.warnings->len, ==, 1);
        g_assert_nonnull(strstr(run.warnings->pdata[0], "max-input-size"));
        g_assert_cmpuint(run.samples->len, ==, 2);
        for (guint i = 0; i < run.samples->len; i++)
            check_sample(run.samples->pdata[i], frames->pdata[i + 1], MODE_COPY, i);
        run_clear(&run);
        g_free(desc);
    }
    g_unlink(path);
    g_free(path);
    g_ptr_array_unref(thumbnail);
    g_ptr_array_unref(frames);
}

/* Bytes between segments (junk, 0xFF 0x00, a restart marker, a length
 * below 2) are passed over by the decoder: the element's cut goes on past
 * them, wherever the buffers end, and the frame decodes as it would
 * without them. */
static void test_bytes_between_segments(void)
{
    GPtrArray *frames = ffmpeg_frames(160, 120, 3);
    gchar *path = g_build_filename(work_dir, "between.mjpg", NULL);
    FILE *f = fopen(path, "wb");
    g_assert_nonnull(f);
    static const guint8 between[] = {' ', 0, 0x12, 0xff, 0x00, 0xff, 0xd0, 0xff, 0xfe, 0, 1, 'x'};
    for (guint i = 0; i < frames->len; i++) {
        GstMapInfo map;
        g_assert_true(gst_buffer_map(frames->pdata[i], &map, GST_MAP_READ));
        /* After the first segment behind SOI. */
        g_assert_cmpuint(map.data[2], ==, 0xff);
        gsize end = 4 + (((gsize)map.data[4] << 8) | map.data[5]);
        g_assert_cmpuint(end, <, map.size);
        fwrite(map.data, 1, end, f);
        if (i == 1)
            fwrite(between, 1, sizeof between, f);
        fwrite(map.data + end, 1, map.size - end, f);
        gst_buffer_unmap(frames->pdata[i], &map);
    }
    g_assert_cmpint(fclose(f), ==, 0);

    static const guint blocksizes[] = {1, 7, 4096};
    for (guint b = 0; b < G_N_ELEMENTS(blocksizes); b++) {
        gchar *desc = g_strdup_printf("filesrc location=\"%s\" blocksize=%u ! mjframedec ! "
                                      "appsink name=sink",
                                      path, blocksizes[b]);
        Run run = run_pipeline(desc, MODE_COPY);
        g_assert_null(run.error);
        g_assert_cmpuint(run.warnings->len, ==, 0);
        g_assert_cmpuint(run.samples->len, ==, frames->len);
        for (guint i = 0; i < run.samples->len; i++)
            check_sample(run.samples->pdata[i], frames->pdata[i], MODE_COPY, i);
        run_clear(&run);
        g_free(desc);
    }
    g_unlink(path);
    g_free(path);
    g_ptr_array_unref(frames);
}

int main(int argc, char **argv)
{
    /* Keep the user's registry out of it: a fresh one in a temporary folder. */
    work_dir = g_dir_make_tmp("mjframedec-test-XXXXXX", NULL);
    g_assert_nonnull(work_dir);
    gchar *registry = g_build_filename(work_dir, "registry.bin", NULL);
    g_setenv("GST_REGISTRY", registry, TRUE);
    g_setenv("GST_REGISTRY_FORK", "no", TRUE);
    gst_init(&argc, &argv);
    g_test_init(&argc, &argv, NULL);

    GstElementFactory *factory = gst_element_factory_find("mjframedec");
    if (!factory)
        g_error("mjframedec not found (GST_PLUGIN_PATH=%s)", g_getenv("GST_PLUGIN_PATH"));
    gst_object_unref(factory);

    g_test_add_func("/mjframedec/avi_identical", test_avi_identical);
    g_test_add_func("/mjframedec/fields_woven", test_fields_woven);
    g_test_add_func("/mjframedec/avi_vs_jpegdec", test_avi_vs_jpegdec);
    g_test_add_func("/mjframedec/demuxers_link", test_demuxers_link);
    g_test_add_func("/mjframedec/caps", test_caps);
    g_test_add_func("/mjframedec/size_and_sampling_change", test_size_and_sampling_change);
    g_test_add_func("/mjframedec/sampling_refused", test_sampling_refused);
    g_test_add_func("/mjframedec/jpegenc_layouts", test_jpegenc_layouts);
    g_test_add_func("/mjframedec/itu601_note", test_itu601_note);
    g_test_add_func("/mjframedec/no_frame", test_no_frame);
    g_test_add_func("/mjframedec/errors_dropped", test_errors_dropped);
    g_test_add_func("/mjframedec/errors_max", test_errors_max);
    g_test_add_func("/mjframedec/endless_frame", test_endless_frame);
    g_test_add_func("/mjframedec/input_size_names", test_input_size_names);
    g_test_add_func("/mjframedec/dropped_frame_hides_its_thumbnail", test_dropped_frame_hides_its_thumbnail);
    g_test_add_func("/mjframedec/bytes_between_segments", test_bytes_between_segments);
    g_test_add_func("/mjframedec/threads_equal", test_threads_equal);
    g_test_add_func("/mjframedec/threads_seek", test_threads_seek);
    g_test_add_func("/mjframedec/threads_latency", test_threads_latency);
    g_test_add_func("/mjframedec/threads_harness", test_threads_harness);
    g_test_add_func("/mjframedec/threads_flow_error", test_threads_flow_error);
    int rc = g_test_run();

    gst_deinit();
    GDir *dir = g_dir_open(work_dir, 0, NULL);
    const gchar *name;
    while (dir && (name = g_dir_read_name(dir))) {
        gchar *file = g_build_filename(work_dir, name, NULL);
        g_unlink(file);
        g_free(file);
    }
    if (dir)
        g_dir_close(dir);
    g_rmdir(work_dir);
    g_free(registry);
    g_free(work_dir);
    return rc;
}
