/*
 * Turns decoded pictures into a YUV4MPEG2 stream, bare I420 planes or PNG files. make_writer picks
 * one of two writers: the planar one keeps a single stream open and appends each picture to it,
 * while the PNG one converts a picture to RGB and opens, fills and closes a file within each
 * write. Both take either the visible area or the whole aligned picture, depending on the crop
 * option. Failures to open or write surface as output_error. For planar output finish() has to be
 * called after the last picture, because buffered bytes may fail only then and the destructor
 * reports nothing.
 */
#include "writers.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace mjtool {

namespace {

// Only the characters of `s` are lowered, so `suffix` must be given in lower case: "A.PNG" ends
// with ".png".
bool ends_with(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), s.rbegin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
}

uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One %-conversion of a file-name pattern: flags "0", a width, then 'd'.
struct pattern_parts {
    std::string before, after;
    bool zero_pad = false;
    int width = 0;
    bool found = false;
};

// Copies literal text into `before` until the conversion is found and into `after` from then on,
// with "%%" standing for one percent sign. "f%%_%04d.png" gives before "f%_", zero_pad, width 4
// and after ".png".
pattern_parts split_pattern(const std::string& s) {
    pattern_parts parts;
    std::string* into = &parts.before;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            *into += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '%') {
            *into += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        const bool zero = j < s.size() && s[j] == '0';
        if (zero) ++j;
        int width = 0;
        // The bound on width stops a long run of digits from overflowing the int: it can reach 999
        // at most, and the check below refuses anything over 20.
        while (j < s.size() && s[j] >= '0' && s[j] <= '9' && width < 100) {
            width = width * 10 + (s[j] - '0');
            ++j;
        }
        // Also catches a pattern that ends inside a conversion, such as a trailing '%', and a
        // second conversion.
        if (j >= s.size() || s[j] != 'd' || width > 20 || parts.found) {
            throw output_error("file name pattern '" + s +
                               "': only one %d, %Nd or %0Nd conversion is allowed");
        }
        parts.found = true;
        parts.zero_pad = zero;
        parts.width = width;
        into = &parts.after;
        // Leaves i on the 'd'; the loop's own increment steps past it.
        i = j;
    }
    return parts;
}

// A stdio stream on a named file or, for "-", on standard output, which is flushed but never
// closed here.
class file_output {
public:
    explicit file_output(const std::string& path) : path_(path) {
        if (path == "-") {
            file_ = stdout;
        } else {
            file_ = std::fopen(path.c_str(), "wb");
            if (file_ == nullptr) throw output_error(path + ": " + std::strerror(errno));
        }
        // setvbuf has to come before any other operation on the stream. The null pointer leaves
        // the 1 MiB buffer to the C library to allocate.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    // Reached with the file still open when close() was not called, for example while an exception
    // unwinds; it cannot throw, so the result of fclose is dropped.
    ~file_output() {
        if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    }
    void put(const void* data, size_t n) {
        if (std::fwrite(data, 1, n, file_) != n) fail();
    }
    void close() {
        if (file_ == nullptr) return;
        // Cleared first, so that after a failure the destructor does not touch the stream again,
        // and a second close() does nothing.
        std::FILE* f = std::exchange(file_, nullptr);
        // fwrite may have only filled the buffer, so a full disk can first show up in this flush
        // or close.
        const bool ok = std::fflush(f) == 0 && (f == stdout || std::fclose(f) == 0);
        if (!ok) fail();
    }

private:
    [[noreturn]] void fail() {
        throw output_error((path_ == "-" ? std::string("standard output") : path_) +
                           ": write failed: " + std::strerror(errno));
    }
    std::string path_;
    std::FILE* file_ = nullptr;
};

// The stream states the picture size once at most, in the y4m header taken from the first picture,
// so later pictures must have the same output size; fixed_geometry() tells the caller so.
class planar_writer final : public frame_writer {
public:
    explicit planar_writer(const writer_options& o) : options_(o), out_(o.path) {}
    void write(const picture& p, uint64_t) override {
        if (options_.format == output_format::y4m) {
            if (!header_written_) {
                const auto [w, h] = output_size(p);
                const std::string header = y4m_header(w, h, options_.fps_num, options_.fps_den);
                out_.put(header.data(), header.size());
                header_written_ = true;
            }
            out_.put("FRAME\n", 6);
        }
        // Keeps the capacity, so pictures of one size reuse the same allocation.
        buffer_.clear();
        append_i420(p, options_.crop, buffer_);
        out_.put(buffer_.data(), buffer_.size());
    }
    void finish() override { out_.close(); }
    bool fixed_geometry() const override { return true; }
    std::pair<int32_t, int32_t> output_size(const picture& p) const override {
        return options_.crop ? std::pair{p.width, p.height} : std::pair{p.aligned_width, p.aligned_height};
    }

private:
    writer_options options_;
    file_output out_;
    bool header_written_ = false;
    std::vector<uint8_t> buffer_;
};

// Holds no open file between pictures, which is why finish() has nothing to do and each picture
// may have its own size. A malformed pattern already throws in the constructor, through
// has_frame_pattern.
class png_writer final : public frame_writer {
public:
    explicit png_writer(const writer_options& o)
        : options_(o), pattern_(has_frame_pattern(o.path)) {
        if (o.path == "-") throw output_error("PNG output needs a file name");
    }
    void write(const picture& p, uint64_t index) override {
        const std::string path = pattern_ ? expand_frame_pattern(options_.path, index) : options_.path;
        int32_t w = 0, h = 0;
        const std::vector<uint8_t> rgb = to_rgb(p, options_.crop, w, h);
        write_png(path, rgb.data(), w, h);
    }
    void finish() override {}
    bool fixed_geometry() const override { return false; }
    std::pair<int32_t, int32_t> output_size(const picture& p) const override {
        return options_.crop ? std::pair{p.width, p.height} : std::pair{p.aligned_width, p.aligned_height};
    }
    // Without a pattern each picture would overwrite the one before under the same name, so the
    // limit is one.
    std::optional<uint64_t> frame_limit() const override {
        return pattern_ ? std::nullopt : std::optional<uint64_t>(1);
    }

private:
    writer_options options_;
    bool pattern_;
};

// libpng reports errors by longjmp; this function keeps only plain locals so
// that the jump skips no destructor.
const char* png_encode(std::FILE* f, const uint8_t* rgb, int32_t width, int32_t height) {
    // With no error handlers given, libpng prints its message and jumps to the setjmp point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    // Returns 0 when first called and nonzero when libpng jumps back here. It must precede the
    // calls below, which may all fail that way.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "encoding failed";
    }
    png_init_io(png, f);
    // Level 3 compresses nearly as well as the default at twice the speed.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; ++y) {
        // Widened before multiplying, since the offset into a large picture can exceed 32 bits.
        png_write_row(png, rgb + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return nullptr;
}

}  // namespace

std::optional<output_format> format_from_path(const std::string& path) {
    if (path == "-" || ends_with(path, ".y4m")) return output_format::y4m;
    if (ends_with(path, ".yuv")) return output_format::yuv;
    if (ends_with(path, ".png")) return output_format::png;
    return std::nullopt;
}

std::optional<output_format> format_from_name(const std::string& name) {
    if (name == "y4m") return output_format::y4m;
    if (name == "yuv") return output_format::yuv;
    if (name == "png") return output_format::png;
    return std::nullopt;
}

// Whatever is not PNG goes to planar_writer, which tells y4m from yuv by itself.
std::unique_ptr<frame_writer> make_writer(const writer_options& options) {
    if (options.format == output_format::png) return std::make_unique<png_writer>(options);
    return std::make_unique<planar_writer>(options);
}

std::string y4m_header(int32_t width, int32_t height, uint32_t fps_num, uint32_t fps_den) {
    // C420jpeg: chroma sited between the luma samples, as JPEG places it.
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(fps_num) + ":" + std::to_string(fps_den) +
           " Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n";
}

// Appends Y, then the two chroma planes, without row padding. For a 5x3 picture stored as 16x16,
// cropping gives 15 + 2 * (3 * 2) = 27 bytes, the uncropped form 16 * 16 * 3 / 2 = 384.
void append_i420(const picture& p, bool crop, std::vector<uint8_t>& out) {
    const size_t aw = static_cast<size_t>(p.aligned_width);
    const size_t ah = static_cast<size_t>(p.aligned_height);
    if (!crop) {
        out.insert(out.end(), p.planes.begin(), p.planes.begin() + static_cast<ptrdiff_t>(aw * ah * 3 / 2));
        return;
    }
    const size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
    // Rounded up, so that the last column or row of an odd size keeps its chroma sample.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.reserve(out.size() + w * h + 2 * cw * ch);
    const uint8_t* y = p.planes.data();
    for (size_t r = 0; r < h; ++r) out.insert(out.end(), y + r * aw, y + r * aw + w);
    for (int plane = 0; plane < 2; ++plane) {
        // Offsets follow the aligned size, not the visible one: at 16x16 the chroma planes start
        // at 256 and 320.
        const uint8_t* c = y + aw * ah + static_cast<size_t>(plane) * (aw / 2) * (ah / 2);
        for (size_t r = 0; r < ch; ++r) out.insert(out.end(), c + r * (aw / 2), c + r * (aw / 2) + cw);
    }
}

// Sets `width` and `height` to the size of the result, which is packed at three bytes a pixel with
// no row padding.
std::vector<uint8_t> to_rgb(const picture& p, bool crop, int32_t& width, int32_t& height) {
    width = crop ? p.width : p.aligned_width;
    height = crop ? p.height : p.aligned_height;
    const size_t aw = static_cast<size_t>(p.aligned_width);
    const size_t ah = static_cast<size_t>(p.aligned_height);
    const uint8_t* yp = p.planes.data();
    const uint8_t* up = yp + aw * ah;
    const uint8_t* vp = up + (aw / 2) * (ah / 2);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint8_t* o = rgb.data();
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* yr = yp + static_cast<size_t>(r) * aw;
        // Halving the row, and below the column, gives each 2x2 block of pixels the same chroma
        // sample, with no interpolation.
        const uint8_t* ur = up + static_cast<size_t>(r / 2) * (aw / 2);
        const uint8_t* vr = vp + static_cast<size_t>(r / 2) * (aw / 2);
        for (int32_t x = 0; x < width; ++x) {
            // BT.601 limited range in 8 fraction bits: 298 = 255/219 * 256,
            // 409 = 1.402 * 255/224 * 256, and so on.
            const int32_t c = 298 * (yr[x] - 16) + 128;
            // The 128 added to c is one half in 8 fraction bits, so the shifts round to nearest.
            // With neutral chroma d and e are 0, and luma 16 gives 128 >> 8 = 0, luma 235 gives
            // 65390 >> 8 = 255. Luma or chroma beyond the nominal range can leave 0 to 255, hence
            // the clamp.
            const int32_t d = ur[x / 2] - 128;
            const int32_t e = vr[x / 2] - 128;
            *o++ = clamp_byte((c + 409 * e) >> 8);
            *o++ = clamp_byte((c - 100 * d - 208 * e) >> 8);
            *o++ = clamp_byte((c + 516 * d) >> 8);
        }
    }
    return rgb;
}

// Throws output_error for a malformed pattern instead of returning false.
bool has_frame_pattern(const std::string& path) { return split_pattern(path).found; }

std::string expand_frame_pattern(const std::string& pattern, uint64_t index) {
    const pattern_parts parts = split_pattern(pattern);
    if (!parts.found) return parts.before;
    std::string digits = std::to_string(index);
    // The width is a minimum: with "%04d" index 7 becomes "0007" and 12345 stays whole.
    if (digits.size() < static_cast<size_t>(parts.width)) {
        digits.insert(0, static_cast<size_t>(parts.width) - digits.size(), parts.zero_pad ? '0' : ' ');
    }
    return parts.before + digits + parts.after;
}

void write_png(const std::string& path, const uint8_t* rgb, int32_t width, int32_t height) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw output_error(path + ": " + std::strerror(errno));
    const char* problem = png_encode(f, rgb, width, height);
    // Closed before either error is thrown, so the file is not leaked; an encoding problem is
    // reported ahead of a failed close.
    const bool closed = std::fclose(f) == 0;
    if (problem != nullptr) throw output_error(path + ": PNG " + problem);
    if (!closed) throw output_error(path + ": write failed");
}

}  // namespace mjtool
