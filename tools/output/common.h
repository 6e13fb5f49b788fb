// SPDX-License-Identifier: BSD-2-Clause
// The parts the writers share (one file per format under tools/output/):
// the output file that never loses a user's file, file-name patterns, the
// planar writer behind Y4M and raw YUV. Internal to the tool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output/output.h"
#include "signals.h"

namespace mjtool::output {

// One %-conversion of a file-name pattern: flags "0", a width, then 'd'.
struct pattern_parts {
    std::string before, after;
    bool zero_pad = false;
    int width = 0;
    bool found = false;
};
pattern_parts split_pattern(const std::string& s);

// Device and inode of the input when it is a regular file: the one file an
// output must never replace.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
};
std::optional<file_id> input_file(const std::string& input);
std::string folder_of(const std::string& path);
std::string error_text(const std::string& path, int error);

// Where and how an output path is written.
struct output_plan {
    bool direct = false;  // written in place: standard output, a device, a pipe
    std::string target;   // the file a finished temporary file replaces
    mode_t mode = 0;
};
output_plan plan_output(const std::string& path, const std::optional<file_id>& input);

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

// What a planar format writes around the I420 bytes of append_i420: a
// stream header before the first frame (none when null) and a header
// before each frame.
struct planar_framing {
    std::string (*stream_header)(const writer_options& o, int32_t width, int32_t height) = nullptr;
    std::string_view frame_header;
};
std::unique_ptr<frame_writer> make_planar_writer(const writer_options& o, planar_framing framing);

// The writer factories of the format table.
std::unique_ptr<frame_writer> make_y4m_writer(const writer_options& o);
std::unique_ptr<frame_writer> make_yuv_writer(const writer_options& o);
std::unique_ptr<frame_writer> make_png_writer(const writer_options& o);

}  // namespace mjtool::output
