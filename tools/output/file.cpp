// SPDX-License-Identifier: BSD-2-Clause
#include "output/output.h"

#include <png.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "signals.h"

namespace mjtool {

namespace {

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
        while (j < s.size() && s[j] >= '0' && s[j] <= '9' && width < 100) {
            width = width * 10 + (s[j] - '0');
            ++j;
        }
        if (j >= s.size() || s[j] != 'd' || width > 20 || parts.found) {
            throw output_error("file name pattern '" + s +
                               "': only one %d, %Nd or %0Nd conversion is allowed");
        }
        parts.found = true;
        parts.zero_pad = zero;
        parts.width = width;
        into = &parts.after;
        i = j;
    }
    return parts;
}

// Device and inode of the input when it is a regular file: the one file an
// output must never replace.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<file_id> input_file(const std::string& input) {
    struct stat st {};
    if (input.empty()) return std::nullopt;
    const int r = input == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(input.c_str(), &st);
    if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_id{st.st_dev, st.st_ino};
}

bool same_file(const struct stat& st, const std::optional<file_id>& input) {
    return input && st.st_dev == input->dev && st.st_ino == input->ino;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string error_text(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

mode_t new_file_mode() {
    // umask(2) can only be read by setting it; once, before any file exists.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return 0666 & ~mask;
}

// Where and how an output path is written.
struct output_plan {
    bool direct = false;  // written in place: standard output, a device, a pipe
    std::string target;   // the file a finished temporary file replaces
    mode_t mode = 0;
};

// The missing file that `path` names, following symbolic links (relative
// ones from their own folder); `path` itself when it is no link.
std::string dangling_link_target(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size()) throw output_error(error_text(path, errno));
        link.resize(static_cast<size_t>(n));
        at = link[0] == '/' ? link : folder_of(at) + "/" + link;
    }
    throw output_error(error_text(path, ELOOP));
}

output_plan plan_output(const std::string& path, const std::optional<file_id>& input) {
    output_plan plan;
    struct stat st {};
    if (path == "-") {
        if (::fstat(STDOUT_FILENO, &st) == 0 && same_file(st, input)) {
            throw output_error("standard output is the input file");
        }
        plan.direct = true;
        return plan;
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (same_file(st, input)) {
            throw output_error(path + ": is the input file; the output needs another name");
        }
        if (S_ISDIR(st.st_mode)) throw output_error(error_text(path, EISDIR));
        if (!S_ISREG(st.st_mode)) {
            plan.direct = true;
            plan.target = path;
            return plan;
        }
        // A read-only file stays protected, as an in-place write would find.
        if (::access(path.c_str(), W_OK) != 0) throw output_error(error_text(path, errno));
        // Through a symbolic link, the file it names is replaced, not the link.
        char resolved[PATH_MAX];
        plan.target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
        plan.mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        // A dangling symbolic link is written through, as a shell's `>`
        // does: its target is created and the link stays.
        plan.target = dangling_link_target(path);
        plan.mode = new_file_mode();
    } else if (errno != ENOTDIR) {
        throw output_error(error_text(path, errno));
    }
    // Name the folder: "out: No such file or directory" reads as if the tool
    // had looked for an input called out.
    const std::string folder = folder_of(plan.target.empty() ? path : plan.target);
    const std::string where = path + ": the output folder " + folder;
    struct stat fst {};
    if (::stat(folder.c_str(), &fst) != 0) {
        if (errno == ENOENT) throw output_error(where + " does not exist");
        if (errno == ENOTDIR) throw output_error(where + " does not exist (a part of its path is a file)");
        throw output_error(where + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(fst.st_mode)) throw output_error(where + " is a file, not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw output_error(where + " cannot be written: " + std::strerror(errno));
    }
    return plan;
}

// One output file; see make_writer for the temporary file.
class output_file {
public:
    output_file(const std::string& path, const std::optional<file_id>& input)
        : name_(path == "-" ? std::string("standard output") : path),
          plan_(plan_output(path, input)) {
        if (path == "-") {
            file_ = stdout;
            std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
            return;
        }
        if (plan_.direct) return;  // opened by the first write
        const size_t slash = plan_.target.rfind('/');
        const std::string base =
            slash == std::string::npos ? plan_.target : plan_.target.substr(slash + 1);
        temp_ = folder_of(plan_.target) + "/." + base + ".mjframe-XXXXXX";
        const int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
        if (fd < 0) throw output_error(error_text(name_, errno));
        set_cleanup_path(temp_.c_str());
        ::fchmod(fd, plan_.mode);
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            const int e = errno;
            ::close(fd);
            discard();
            throw output_error(error_text(name_, e));
        }
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    ~output_file() { discard(); }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    std::FILE* stream() {
        if (file_ == nullptr && plan_.direct && !done_) {
            // A FIFO waits here for its reader, until a stop signal.
            const int fd = open_interruptibly(plan_.target.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EINTR) {
                throw output_error(name_ + ": interrupted while waiting for a reader");
            }
            if (fd < 0) throw output_error(error_text(name_, errno));
            file_ = ::fdopen(fd, "wb");
            if (file_ == nullptr) {
                const int e = errno;
                ::close(fd);
                throw output_error(error_text(name_, e));
            }
            std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        }
        return file_;
    }
    void put(const void* data, size_t n) {
        if (std::fwrite(data, 1, n, stream()) != n) fail();
    }
    // Flushes, closes and moves the temporary file into place.
    void commit() {
        if (done_) return;
        if (file_ != nullptr) {
            const bool flushed = std::fflush(file_) == 0;
            const int e = errno;
            if (file_ == stdout) {
                file_ = nullptr;
            } else if (std::fclose(std::exchange(file_, nullptr)) != 0 && flushed) {
                fail();
            }
            if (!flushed) {
                errno = e;
                fail();
            }
        }
        if (!temp_.empty()) {
            if (::rename(temp_.c_str(), plan_.target.c_str()) != 0) {
                const int e = errno;
                discard();
                throw output_error(name_ + ": cannot replace it: " + std::strerror(e));
            }
            temp_.clear();
            set_cleanup_path(nullptr);
        }
        done_ = true;
    }
    // Closes without keeping anything: the temporary file goes, the previous
    // file stays.
    void discard() noexcept {
        if (file_ != nullptr && file_ != stdout) std::fclose(file_);
        file_ = nullptr;
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
            set_cleanup_path(nullptr);
        }
        done_ = true;
    }
    bool failed() const { return failed_; }

private:
    [[noreturn]] void fail() {
        failed_ = true;
        if (errno == EPIPE) throw output_closed(name_ + ": the reader closed the pipe");
        throw output_error(name_ + ": write failed: " + std::strerror(errno));
    }
    std::string name_;
    output_plan plan_;
    std::string temp_;  // empty when writing directly
    std::FILE* file_ = nullptr;
    bool failed_ = false;
    bool done_ = false;
};

class planar_writer final : public frame_writer {
public:
    planar_writer(const writer_options& o, const std::optional<file_id>& input)
        : options_(o), out_(o.path, input) {}
    ~planar_writer() override {
        if (finished_) return;
        // Ended by an exception: keep whole frames, as a failing frame does,
        // but not a file that failed to write.
        if (written_ > 0 && !out_.failed()) {
            try {
                out_.commit();
            } catch (const std::exception&) {
                out_.discard();
            }
        }
    }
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
        buffer_.clear();
        append_i420(p, options_.crop, buffer_);
        out_.put(buffer_.data(), buffer_.size());
        ++written_;
    }
    void finish() override {
        finished_ = true;
        if (written_ > 0) {
            out_.commit();
        } else {
            out_.discard();
        }
    }
    bool fixed_geometry() const override { return true; }
    std::pair<int32_t, int32_t> output_size(const picture& p) const override {
        return options_.crop ? std::pair{p.width, p.height} : std::pair{p.aligned_width, p.aligned_height};
    }

private:
    writer_options options_;
    output_file out_;
    bool header_written_ = false;
    bool finished_ = false;
    uint64_t written_ = 0;
    std::vector<uint8_t> buffer_;
};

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
    png_writer(const writer_options& o, const std::optional<file_id>& input)
        : options_(o), pattern_(has_frame_pattern(o.path)), input_(input) {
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

// The geometry to_rgb and encode_png convert from.
struct rgb_source {
    const uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    size_t stride = 0, cstride = 0;
    // The chroma samples that belong to the picture written; the filter
    // repeats the last of them at the edges instead of reaching into the
    // MCU padding.
    size_t cw = 0, ch = 0;
    int32_t width = 0, height = 0;
};

rgb_source rgb_source_of(const picture& p, bool crop) {
    rgb_source s;
    s.width = crop ? p.width : p.aligned_width;
    s.height = crop ? p.height : p.aligned_height;
    s.stride = static_cast<size_t>(p.aligned_width);
    const size_t ah = static_cast<size_t>(p.aligned_height);
    s.cstride = s.stride / 2;
    s.cw = crop ? (static_cast<size_t>(s.width) + 1) / 2 : s.cstride;
    s.ch = crop ? (static_cast<size_t>(s.height) + 1) / 2 : ah / 2;
    s.y = p.planes.data();
    s.u = s.y + s.stride * ah;
    s.v = s.u + s.cstride * (ah / 2);
    return s;
}

// Row r of the RGB picture into `o` (3 bytes per pixel); `ucol` and `vcol`
// are scratch for s.cw chroma columns.
void rgb_row(const rgb_source& s, int32_t r, int32_t* ucol, int32_t* vcol, uint8_t* o) {
    // Vertical pass: 3 x nearer row + farther row, per chroma column.
    const size_t near = static_cast<size_t>(r) / 2;
    const size_t far = r % 2 ? std::min(near + 1, s.ch - 1) : (near > 0 ? near - 1 : 0);
    for (size_t i = 0; i < s.cw; ++i) {
        ucol[i] = 3 * s.u[near * s.cstride + i] + s.u[far * s.cstride + i];
        vcol[i] = 3 * s.v[near * s.cstride + i] + s.v[far * s.cstride + i];
    }
    const uint8_t* yr = s.y + static_cast<size_t>(r) * s.stride;
    for (int32_t x = 0; x < s.width; ++x) {
        // Horizontal pass: the chroma value in 4 fraction bits, exact.
        const size_t i = static_cast<size_t>(x) / 2;
        const size_t j = x % 2 ? std::min(i + 1, s.cw - 1) : (i > 0 ? i - 1 : 0);
        const int32_t d = 3 * ucol[i] + ucol[j] - 128 * 16;
        const int32_t e = 3 * vcol[i] + vcol[j] - 128 * 16;
        // BT.601 limited range in 12 fraction bits: 298 = 255/219 * 256,
        // 409 = 1.402 * 255/224 * 256, and so on, on chroma scaled by 16.
        const int32_t c = 298 * 16 * (yr[x] - 16) + 2048;
        *o++ = clamp_byte((c + 409 * e) >> 12);
        *o++ = clamp_byte((c - 100 * d - 208 * e) >> 12);
        *o++ = clamp_byte((c + 516 * d) >> 12);
    }
}

// libpng reports errors by longjmp; this function keeps only plain locals so
// that the jump skips no destructor. `row` holds one RGB row, `ucol` and
// `vcol` the scratch of rgb_row. Returns false when libpng failed.
bool png_encode(png_sink& sink, const rgb_source& s, uint8_t* row, int32_t* ucol, int32_t* vcol) {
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
        rgb_row(s, y, ucol, vcol, row);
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

std::unique_ptr<frame_writer> make_writer(const writer_options& options) {
    const std::optional<file_id> input = input_file(options.input);
    if (options.format == output_format::png) return std::make_unique<png_writer>(options, input);
    return std::make_unique<planar_writer>(options, input);
}

std::string y4m_header(int32_t width, int32_t height, uint32_t fps_num, uint32_t fps_den) {
    // C420jpeg: chroma sited between the luma samples, as JPEG places it.
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(fps_num) + ":" + std::to_string(fps_den) +
           " Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n";
}

void append_i420(const picture& p, bool crop, std::vector<uint8_t>& out) {
    const size_t aw = static_cast<size_t>(p.aligned_width);
    const size_t ah = static_cast<size_t>(p.aligned_height);
    if (!crop) {
        out.insert(out.end(), p.planes.begin(), p.planes.begin() + static_cast<ptrdiff_t>(aw * ah * 3 / 2));
        return;
    }
    const size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.reserve(out.size() + w * h + 2 * cw * ch);
    const uint8_t* y = p.planes.data();
    for (size_t r = 0; r < h; ++r) out.insert(out.end(), y + r * aw, y + r * aw + w);
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* c = y + aw * ah + static_cast<size_t>(plane) * (aw / 2) * (ah / 2);
        for (size_t r = 0; r < ch; ++r) out.insert(out.end(), c + r * (aw / 2), c + r * (aw / 2) + cw);
    }
}

std::vector<uint8_t> to_rgb(const picture& p, bool crop, int32_t& width, int32_t& height) {
    const rgb_source s = rgb_source_of(p, crop);
    width = s.width;
    height = s.height;
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> rgb(row_bytes * static_cast<size_t>(height));
    std::vector<int32_t> ucol(s.cw), vcol(s.cw);
    for (int32_t r = 0; r < height; ++r) {
        rgb_row(s, r, ucol.data(), vcol.data(), rgb.data() + static_cast<size_t>(r) * row_bytes);
    }
    return rgb;
}

std::vector<uint8_t> encode_png(const picture& p, bool crop) {
    const rgb_source s = rgb_source_of(p, crop);
    std::vector<uint8_t> row(static_cast<size_t>(s.width) * 3);
    std::vector<int32_t> ucol(s.cw), vcol(s.cw);
    std::vector<uint8_t> out;
    png_sink sink;
    sink.out = &out;
    if (!png_encode(sink, s, row.data(), ucol.data(), vcol.data())) {
        if (sink.out_of_memory) throw std::bad_alloc();
        throw output_error(std::string("PNG encoding failed: ") + sink.message);
    }
    return out;
}

bool has_frame_pattern(const std::string& path) { return split_pattern(path).found; }

std::string expand_frame_pattern(const std::string& pattern, uint64_t index) {
    const pattern_parts parts = split_pattern(pattern);
    if (!parts.found) return parts.before;
    std::string digits = std::to_string(index);
    if (digits.size() < static_cast<size_t>(parts.width)) {
        digits.insert(0, static_cast<size_t>(parts.width) - digits.size(), parts.zero_pad ? '0' : ' ');
    }
    return parts.before + digits + parts.after;
}

}  // namespace mjtool
