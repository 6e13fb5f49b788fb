// SPDX-License-Identifier: BSD-2-Clause
#include "contenders.h"

#include <cstdio>
#include <cstring>

#include "base/processor_features.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "mjframe_helpers.h"

#if MJFRAME_BENCH_TURBOJPEG
#include <turbojpeg.h>
#endif
#if MJFRAME_BENCH_LIBYUV
#include <libyuv/convert.h>
#include <libyuv/version.h>
#endif
#if MJFRAME_BENCH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}
#endif

namespace bench {
namespace {

// Grows only, so that the timed loop never allocates once the largest frame
// has been seen.
void ensure_size(std::vector<uint8_t>& buffer, size_t size) {
    // The vector's size is a high-water mark and can exceed what the current frame needs, so
    // readers must rely on strides and dimensions rather than size(). Growing may move the
    // storage, which is why callers take data() only after this call.
    if (buffer.size() < size) buffer.resize(size);
}

// Public API only: properties, then decode into the reused buffer, as a
// host that does not know the frame size in advance does for every frame.
// With baseline_kernels, the decode goes through the internal entry with the
// build's baseline kernels (SSE2 on x86-64), to show what AVX2 brings.
class mjframe_contender final : public contender {
public:
    explicit mjframe_contender(bool baseline_kernels) : baseline_kernels_(baseline_kernels) {}

    bool decode(const frame& f) override {
        int32_t size = 0, height = 0, width = 0, r1 = 0, r2 = 0, mode = 0;
        // The outputs come back as height before width; swapping the two would still compile,
        // since both are int32_t pointers.
        rc_ = get_frame_properties(f.size, f.data(), &size, &height, &width, &r1, &r2, &mode);
        if (rc_ != DEC_OK) {
            stage_ = "get_frame_properties";
            return false;
        }
        ensure_size(buffer_, static_cast<size_t>(size));
        if (baseline_kernels_) {
            mjframe::decode_options options = mjframe::default_decode_options();
            options.baseline_kernels = true;
            rc_ = mjframe::decode_frame_with(f.size, f.data(), buffer_.data(), options);
        } else {
            rc_ = decode_frame(f.size, f.data(), 0, buffer_.data());
        }
        if (rc_ != DEC_OK) {
            stage_ = "decode_frame";
            return false;
        }
        // The reported size fixes the aligned geometry: width to 16, height
        // to 16 (4:2:0) or 8 (4:2:2).
        aligned_width_ = mjframe_aligned_width(width);
        aligned_height_ = mjframe_aligned_height(height, mode);
        // output() derives its plane offsets from the aligned dimensions alone, so a size that
        // disagrees with them has to fail here. A 1920x1080 frame in 4:2:0 aligns to 1920x1088 and
        // needs 3133440 bytes; in 4:2:2 the height stays 1080 and 3110400 bytes are needed.
        if (aligned_width_ * aligned_height_ * 3 / 2 != size) {
            // This -1 is a local marker that error() tests before it turns rc_ into a result name.
            rc_ = -1;
            stage_ = "buffer size";
            return false;
        }
        return true;
    }
    std::string error() const override {
        if (rc_ == -1) return "reported buffer size does not match the geometry";
        return std::string(stage_) + ": " + mjframe_result_name(rc_);
    }
    // The planes lie back to back in buffer_. For an aligned 640x480 picture the area is 307200,
    // so U starts at 307200 and V at 384000, and the whole takes 460800 bytes. The view borrows
    // buffer_, so it holds only until the next decode or the end of this object.
    planes_view output() const override {
        planes_view view;
        // Widening one factor first makes the multiplication run in size_t instead of int.
        const size_t area = static_cast<size_t>(aligned_width_) * aligned_height_;
        view.plane[0] = buffer_.data();
        view.plane[1] = buffer_.data() + area;
        view.plane[2] = buffer_.data() + area + area / 4;
        view.stride[0] = aligned_width_;
        view.stride[1] = view.stride[2] = aligned_width_ / 2;
        // This holds for 4:2:2 input as well: decode() accepts only a buffer of 3/2 of the luma
        // area, which leaves each chroma plane a quarter of it.
        view.chroma_full_height = false;
        view.full_range = false;
        return view;
    }

private:
    bool baseline_kernels_;
    std::vector<uint8_t> buffer_;
    int32_t rc_ = DEC_OK;
    // Points only at string literals, so there is nothing to free and error() may read it at any
    // time.
    const char* stage_ = "";
    int aligned_width_ = 0;
    int aligned_height_ = 0;
};

#if MJFRAME_BENCH_TURBOJPEG
// TurboJPEG straight to planar YUV in the frame's own subsampling (no
// colour conversion, no resampling), header read on every frame.
class turbojpeg_contender final : public contender {
public:
    // tjInitDecompress() returns null on failure and the constructor cannot report that, so
    // make_contender must ask ok() before handing the object out.
    explicit turbojpeg_contender(int flags) : flags_(flags), handle_(tjInitDecompress()) {}
    ~turbojpeg_contender() override {
        if (handle_ != nullptr) tjDestroy(handle_);
    }
    bool ok() const { return handle_ != nullptr; }

    bool decode(const frame& f) override {
        int width = 0, height = 0, subsamp = 0, colorspace = 0;
        if (tjDecompressHeader3(handle_, f.data(), static_cast<unsigned long>(f.size), &width,
                                &height, &subsamp, &colorspace) != 0) {
            return fail();
        }
        // Only layouts that the flags of planes_view can describe get through; others, such as
        // 4:4:0 or 4:1:1, count as a failed decode.
        if (subsamp != TJSAMP_420 && subsamp != TJSAMP_422 && subsamp != TJSAMP_444 &&
            subsamp != TJSAMP_GRAY) {
            message_ = "unexpected subsampling";
            return false;
        }
        // A grey frame refreshes plane 0 only. The other pointers and strides keep what an earlier
        // colour frame left, or null and 0, so users of the view must look at grey before touching
        // chroma.
        const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
        for (int c = 0; c < planes; ++c) {
            // TurboJPEG pads odd sizes to whole chroma samples: a 4:2:0 picture 641 wide gets a
            // luma stride of 642 and chroma strides of 321.
            strides_[c] = tjPlaneWidth(c, width, subsamp);
            const int rows = tjPlaneHeight(c, height, subsamp);
            ensure_size(planes_[c], static_cast<size_t>(strides_[c]) * rows);
            // Taken again for every frame, because ensure_size may have just moved the plane.
            pointers_[c] = planes_[c].data();
        }
        if (tjDecompressToYUVPlanes(handle_, f.data(), static_cast<unsigned long>(f.size),
                                    pointers_, width, strides_, height, flags_) != 0) {
            return fail();
        }
        // Set only once the decode has succeeded, so a failed call leaves the flags of the
        // previous picture; output() is meaningful only after decode() returned true.
        chroma_full_height_ = subsamp == TJSAMP_422 || subsamp == TJSAMP_444;
        chroma_full_width_ = subsamp == TJSAMP_444;
        grey_ = subsamp == TJSAMP_GRAY;
        return true;
    }
    std::string error() const override { return message_; }
    planes_view output() const override {
        planes_view view;
        for (int c = 0; c < 3; ++c) {
            view.plane[c] = pointers_[c];
            view.stride[c] = strides_[c];
        }
        view.chroma_full_height = chroma_full_height_;
        view.chroma_full_width = chroma_full_width_;
        view.grey = grey_;
        view.full_range = true;
        return view;
    }

private:
    bool fail() {
        // The text is copied because the library keeps ownership of its message and a later error
        // can replace it.
        message_ = tjGetErrorStr2(handle_);
        return false;
    }
    int flags_;
    tjhandle handle_;
    std::vector<uint8_t> planes_[3];
    unsigned char* pointers_[3] = {nullptr, nullptr, nullptr};
    int strides_[3] = {0, 0, 0};
    bool chroma_full_height_ = false;
    bool chroma_full_width_ = false;
    bool grey_ = false;
    std::string message_;
};
#endif

#if MJFRAME_BENCH_LIBYUV
// libyuv's capture-side converter: any MJPEG frame to I420 (it decodes with
// libjpeg and resamples 4:2:2 chroma itself). The capture size is known to a
// host, so it is taken from the frame record rather than parsed per call.
class libyuv_contender final : public contender {
public:
    bool decode(const frame& f) override {
        width_ = f.width;
        // Rounds up so that an odd last column keeps its chroma sample: a width of 641 gives 321.
        // The rows are treated the same way.
        const int chroma_width = (f.width + 1) / 2;
        const int chroma_height = (f.height + 1) / 2;
        ensure_size(y_, static_cast<size_t>(f.width) * f.height);
        ensure_size(u_, static_cast<size_t>(chroma_width) * chroma_height);
        ensure_size(v_, static_cast<size_t>(chroma_width) * chroma_height);
        // Source and destination sizes are the same, so nothing is cropped. The strides passed
        // here are tight, and output() must report the same values.
        rc_ = libyuv::MJPGToI420(f.data(), static_cast<size_t>(f.size), y_.data(), f.width,
                                 u_.data(), chroma_width, v_.data(), chroma_width, f.width,
                                 f.height, f.width, f.height);
        return rc_ == 0;
    }
    std::string error() const override { return "MJPGToI420 returned " + std::to_string(rc_); }
    planes_view output() const override {
        planes_view view;
        view.plane[0] = y_.data();
        view.plane[1] = u_.data();
        view.plane[2] = v_.data();
        view.stride[0] = width_;
        // Repeats the chroma_width computed in decode(); the two formulas have to change together.
        view.stride[1] = view.stride[2] = (width_ + 1) / 2;
        view.chroma_full_height = false;
        view.full_range = true;
        return view;
    }

private:
    std::vector<uint8_t> y_, u_, v_;
    int width_ = 0;
    int rc_ = 0;
};
#endif

#if MJFRAME_BENCH_FFMPEG
// libavcodec's mjpeg decoder on one thread, one packet in, one picture out.
class ffmpeg_contender final : public contender {
public:
    ffmpeg_contender() {
        // This setting is global to the process, so it silences libavutil logging for every user
        // of the library, not just this instance.
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        // An early return leaves opened_ false and the remaining pointers null. The destructor
        // still copes, since the FFmpeg free functions accept a pointer to null.
        if (codec == nullptr) return;
        context_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        picture_ = av_frame_alloc();
        if (context_ == nullptr || packet_ == nullptr || picture_ == nullptr) return;
        // Frame threading would hold pictures back for several packets, while decode() expects the
        // picture for a packet straight after sending it.
        context_->thread_count = 1;
        context_->thread_type = 0;
        opened_ = avcodec_open2(context_, codec, nullptr) == 0;
    }
    ~ffmpeg_contender() override {
        av_frame_free(&picture_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    bool ok() const { return opened_; }

    bool decode(const frame& f) override {
        // The frame's storage outlives the call and carries the padding.
        packet_->data = const_cast<uint8_t*>(f.data());
        packet_->size = f.size;
        int rc = avcodec_send_packet(context_, packet_);
        if (rc < 0) return fail("avcodec_send_packet", rc);
        // Releases the previous picture before filling in the new one, so an earlier view ends
        // here. A decoder that asks for more input also returns a negative code, which counts as a
        // failure.
        rc = avcodec_receive_frame(context_, picture_);
        if (rc < 0) return fail("avcodec_receive_frame", rc);
        const auto format = static_cast<AVPixelFormat>(picture_->format);
        // The instance is reused and the cases below only ever set these two to true, so a 4:2:0
        // frame after a 4:4:4 one would otherwise inherit full-width chroma.
        chroma_full_width_ = grey_ = false;
        switch (format) {
            case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUV420P:
                chroma_full_height_ = false;
                break;
            case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUV422P:
                chroma_full_height_ = true;
                break;
            case AV_PIX_FMT_YUVJ444P: case AV_PIX_FMT_YUV444P:
                chroma_full_height_ = chroma_full_width_ = true;
                break;
            case AV_PIX_FMT_GRAY8:
                grey_ = true;
                break;
            default: {
                const char* format_name = av_get_pix_fmt_name(format);
                message_ = std::string("unexpected pixel format ") +
                           (format_name != nullptr ? format_name : "?");
                return false;
            }
        }
        // The J formats imply JPEG levels by themselves, while the plain ones depend on the
        // picture's tag: YUV420P tagged AVCOL_RANGE_JPEG is full range, and untagged it is taken
        // as video range.
        full_range_ = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                      format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_GRAY8 ||
                      picture_->color_range == AVCOL_RANGE_JPEG;
        if (picture_->width != f.width || picture_->height != f.height) {
            message_ = "picture size differs from the frame header";
            return false;
        }
        return true;
    }
    std::string error() const override { return message_; }
    planes_view output() const override {
        planes_view view;
        for (int c = 0; c < 3; ++c) {
            view.plane[c] = picture_->data[c];
            // linesize may include alignment padding beyond the picture width, so rows must be
            // stepped by the stride.
            view.stride[c] = picture_->linesize[c];
        }
        view.chroma_full_height = chroma_full_height_;
        view.chroma_full_width = chroma_full_width_;
        view.grey = grey_;
        view.full_range = full_range_;
        return view;
    }

private:
    bool fail(const char* stage, int rc) {
        // av_strerror writes a generic message even for a code it does not know, so text is filled
        // in either case.
        char text[128];
        av_strerror(rc, text, sizeof text);
        message_ = std::string(stage) + ": " + text;
        return false;
    }
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    bool opened_ = false;
    bool chroma_full_height_ = false;
    bool chroma_full_width_ = false;
    bool grey_ = false;
    bool full_range_ = true;
    std::string message_;
};
#endif

}  // namespace

// Each name listed here needs a matching branch in make_contender under the same build switch and
// processor test. Being listed does not promise an instance, as setting up a peer can still fail.
std::vector<std::string> available_contenders() {
    std::vector<std::string> names{"mjframe"};
    // Where the processor runs the AVX2 kernels, "mjframe" uses them and
    // "mjframe-sse2" shows the same decoder without them.
    if (mjframe::processor_has_avx2()) names.emplace_back("mjframe-sse2");
#if MJFRAME_BENCH_TURBOJPEG
    names.emplace_back("turbojpeg");
    names.emplace_back("turbojpeg-fast");
#endif
#if MJFRAME_BENCH_LIBYUV
    names.emplace_back("libyuv");
#endif
#if MJFRAME_BENCH_FFMPEG
    names.emplace_back("ffmpeg");
#endif
    return names;
}

std::unique_ptr<contender> make_contender(const std::string& name) {
    if (name == "mjframe") return std::make_unique<mjframe_contender>(false);
    // Without AVX2 the name is refused, in step with available_contenders, and falls through to
    // the final nullptr.
    if (name == "mjframe-sse2" && mjframe::processor_has_avx2()) {
        return std::make_unique<mjframe_contender>(true);
    }
#if MJFRAME_BENCH_TURBOJPEG
    if (name == "turbojpeg" || name == "turbojpeg-fast") {
        // Both names share one class and differ only in the flag; TJFLAG_FASTDCT trades accuracy
        // of the inverse transform for speed.
        auto c = std::make_unique<turbojpeg_contender>(name == "turbojpeg" ? 0 : TJFLAG_FASTDCT);
        if (!c->ok()) return nullptr;
        return c;
    }
#endif
#if MJFRAME_BENCH_LIBYUV
    if (name == "libyuv") return std::make_unique<libyuv_contender>();
#endif
#if MJFRAME_BENCH_FFMPEG
    if (name == "ffmpeg") {
        auto c = std::make_unique<ffmpeg_contender>();
        // Dropping the unique_ptr runs the destructor, which releases whatever part of the setup
        // had succeeded.
        if (!c->ok()) return nullptr;
        return c;
    }
#endif
    return nullptr;
}

std::string peer_versions() {
    std::string text;
#if MJFRAME_BENCH_TURBOJPEG
    text += "libjpeg-turbo " MJFRAME_BENCH_TURBOJPEG_VERSION;
#endif
#if MJFRAME_BENCH_LIBYUV
    // The separator depends on what was written before, so any combination of peers reads
    // correctly: with libyuv alone there is no leading comma.
    if (!text.empty()) text += ", ";
    text += "libyuv " + std::to_string(LIBYUV_VERSION);
#endif
#if MJFRAME_BENCH_FFMPEG
    if (!text.empty()) text += ", ";
    // av_version_info() reports the library loaded at run time, whereas LIBAVCODEC_IDENT is fixed
    // by the headers at build time, so the two can differ with shared libraries.
    text += std::string("FFmpeg ") + av_version_info() + " (libavcodec " LIBAVCODEC_IDENT ")";
#endif
    return text.empty() ? "none" : text;
}

}  // namespace bench
