// SPDX-License-Identifier: BSD-2-Clause
// PNG: one file per picture (a name, or a pattern numbered by input frame),
// RGB converted from the planes, compressed ahead on the decoding threads.
#include <png.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "convert/rgb.h"
#include "output/common.h"

namespace mjtool {

namespace output {

namespace {

void write_png_file(const std::string& path, const std::vector<uint8_t>& png,
                    const std::optional<file_id>& input);

bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(folder_of(a).c_str(), &sa) == 0 && ::stat(folder_of(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether some frame number makes `pattern` the input's own name.
bool pattern_names_input(const std::string& pattern, const std::string& input) {
    if (input.empty() || input == "-" || !same_folder(pattern, input)) return false;
    const size_t slash = pattern.rfind('/'), in_slash = input.rfind('/');
    const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const std::string name = in_slash == std::string::npos ? input : input.substr(in_slash + 1);
    const pattern_parts parts = split_pattern(base);
    if (!parts.found || name.size() <= parts.before.size() + parts.after.size() ||
        !name.starts_with(parts.before) || !name.ends_with(parts.after)) {
        return false;
    }
    const std::string digits =
        name.substr(parts.before.size(), name.size() - parts.before.size() - parts.after.size());
    if (digits.size() > 20 || digits.find_first_not_of(" 0123456789") != std::string::npos) return false;
    const uint64_t n = std::strtoull(digits.c_str(), nullptr, 10);
    return expand_frame_pattern(base, n) == name;
}

class png_writer final : public frame_writer {
public:
    png_writer(const writer_options& o)
        : options_(o), pattern_(has_frame_pattern(o.path)), input_(input_file(o.input)) {
        if (o.path == "-") throw output_error("PNG output needs a file name");
        if (pattern_ && pattern_names_input(o.path, o.input)) {
            throw output_error(o.path + ": the pattern names the input file " + o.input);
        }
        // Each file is checked again when its frame comes: another name for
        // the input (a link) shows only then, and is refused then.
        plan_output(pattern_ ? expand_frame_pattern(o.path, 0) : o.path, input_);
    }
    void write(const picture& p, uint64_t index) override {
        const std::string path = pattern_ ? expand_frame_pattern(options_.path, index) : options_.path;
        try {
            if (p.encoded) {
                write_png_file(path, *p.encoded, input_);
            } else {
                write_png_file(path, encode_png(p, options_.crop), input_);
            }
        } catch (const output_closed&) {
            throw;
        } catch (const output_error& e) {
            if (written_ == 0) throw;
            // The files written before stay: say how many there are.
            throw output_error(std::string(e.what()) + "; " + std::to_string(written_) +
                               " PNG file" + (written_ == 1 ? "" : "s") +
                               " written before it, kept");
        }
        ++written_;
    }
    void encode_ahead(picture& p) const override {
        p.encoded = std::make_shared<const std::vector<uint8_t>>(encode_png(p, options_.crop));
    }
    uint64_t encoded_claim(uint64_t plane_bytes) const override {
        // RGB is twice the I420 planes; deflate at worst stores it, with
        // block and row overhead well inside the margin.
        return 2 * plane_bytes + 65536;
    }
    void finish() override {}
    bool fixed_geometry() const override { return false; }
    std::pair<int32_t, int32_t> output_size(const picture& p) const override {
        return options_.crop ? std::pair{p.width, p.height} : std::pair{p.aligned_width, p.aligned_height};
    }
    std::optional<uint64_t> frame_limit() const override {
        return pattern_ ? std::nullopt : std::optional<uint64_t>(1);
    }

private:
    writer_options options_;
    bool pattern_;
    std::optional<file_id> input_;
    uint64_t written_ = 0;
};

// Where libpng's output and errors go: the bytes into `out`, an error's
// words into `message` (libpng's own stay off standard error).
struct png_sink {
    std::vector<uint8_t>* out = nullptr;
    bool out_of_memory = false;
    char message[128] = {};
};

void append_png_bytes(png_structp png, png_bytep data, size_t n) {
    auto* sink = static_cast<png_sink*>(png_get_io_ptr(png));
    try {
        sink->out->insert(sink->out->end(), data, data + n);
        return;
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
    }
    png_error(png, "out of memory");  // leaves by longjmp: nothing here to destroy
}

void flush_nothing(png_structp) {}

[[noreturn]] void keep_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<png_sink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

// The planes to_rgb and encode_png convert from: the visible picture (the
// converter then repeats the last chroma samples that belong to it at the
// edges instead of reaching into the MCU padding) or the whole planes.
mjmedia::i420_planes rgb_source_of(const picture& p, bool crop) {
    mjmedia::i420_planes s;
    s.width = crop ? p.width : p.aligned_width;
    s.height = crop ? p.height : p.aligned_height;
    s.y_stride = static_cast<size_t>(p.aligned_width);
    s.chroma_stride = s.y_stride / 2;
    const size_t ah = static_cast<size_t>(p.aligned_height);
    s.y = p.planes.data();
    s.u = s.y + s.y_stride * ah;
    s.v = s.u + s.chroma_stride * (ah / 2);
    return s;
}

// libpng reports errors by longjmp; this function keeps only plain locals so
// that the jump skips no destructor. `row` holds one RGB row, `scratch` the
// converter's. Returns false when libpng failed.
bool png_encode(png_sink& sink, const mjmedia::i420_planes& s, uint8_t* row, int16_t* scratch) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, keep_png_error,
                                              ignore_png_warning);
    if (png == nullptr) {
        sink.out_of_memory = true;
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        sink.out_of_memory = true;
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, append_png_bytes, flush_nothing);
    // Level 3 compresses nearly as well as the default at twice the speed.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < s.height; ++y) {
        mjmedia::convert_rgb_rows(s, y, 1, scratch, row, 0);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

void write_png_file(const std::string& path, const std::vector<uint8_t>& png,
                    const std::optional<file_id>& input) {
    output_file out(path, input);
    out.put(png.data(), png.size());
    out.commit();
}

}  // namespace

std::unique_ptr<frame_writer> make_png_writer(const writer_options& o) {
    return std::make_unique<png_writer>(o);
}

}  // namespace output

using namespace output;

std::vector<uint8_t> to_rgb(const picture& p, bool crop, int32_t& width, int32_t& height) {
    const mjmedia::i420_planes s = rgb_source_of(p, crop);
    width = s.width;
    height = s.height;
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> rgb(row_bytes * static_cast<size_t>(height));
    std::vector<int16_t> scratch(mjmedia::rgb_scratch_count(width));
    mjmedia::convert_rgb_rows(s, 0, height, scratch.data(), rgb.data(), row_bytes);
    return rgb;
}

std::vector<uint8_t> encode_png(const picture& p, bool crop) {
    const mjmedia::i420_planes s = rgb_source_of(p, crop);
    std::vector<uint8_t> row(static_cast<size_t>(s.width) * 3);
    std::vector<int16_t> scratch(mjmedia::rgb_scratch_count(s.width));
    std::vector<uint8_t> out;
    png_sink sink;
    sink.out = &out;
    if (!png_encode(sink, s, row.data(), scratch.data())) {
        if (sink.out_of_memory) throw std::bad_alloc();
        throw output_error(std::string("PNG encoding failed: ") + sink.message);
    }
    out.shrink_to_fit();  // held until written: no growth slack
    return out;
}

}  // namespace mjtool
