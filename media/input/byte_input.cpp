// SPDX-License-Identifier: BSD-2-Clause
// The buffered byte reader every container reader takes its input from.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "input/input.h"

namespace mjtool {

// ---------------------------------------------------------------- byte_input

namespace {
constexpr size_t file_buffer_bytes = 1 << 20;  // >= 2 * max_lookahead
constexpr size_t read_after_seek = 512;         // the headers at the new place
}

byte_input::byte_input(std::span<const uint8_t> data)
    : eof_(true),
      window_(data.data()),
      cur_(data.data()),
      end_(data.data() + data.size()),
      size_(data.size()) {}

byte_input::byte_input(int fd, bool owned) : fd_(fd), owned_(owned) {
    storage_.resize(file_buffer_bytes);
    window_ = cur_ = end_ = storage_.data();
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        seekable_ = true;
        const off_t here = ::lseek(fd_, 0, SEEK_CUR);
        if (here >= 0 && st.st_size >= here) {
            base_ = static_cast<uint64_t>(here);
            size_ = static_cast<uint64_t>(st.st_size);
        }
    }
}

void byte_input::preload(std::span<const uint8_t> bytes) {
    storage_.resize(std::max(storage_.size(), bytes.size() + file_buffer_bytes));
    std::copy(bytes.begin(), bytes.end(), storage_.begin());
    window_ = cur_ = storage_.data();
    end_ = cur_ + bytes.size();
}

byte_input::~byte_input() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<byte_input> byte_input::open(const std::string& path, std::function<bool()> stop) {
    std::unique_ptr<byte_input> in;
    if (path == "-") {
        in = std::make_unique<byte_input>(STDIN_FILENO, false);
    } else {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw input_error(std::strerror(errno));
        in = std::make_unique<byte_input>(fd, true);
    }
    in->set_stop(std::move(stop));
    return in;
}

namespace {

// A pipe or terminal with nothing to read is waited on in short slices, so
// that Ctrl-C ends a run whose input has gone silent: the input then counts
// as ended. False when a stop was asked for.
bool wait_readable(int fd, const std::function<bool()>& stop) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (stop && stop()) return false;
        const int r = ::poll(&p, 1, 100);
        if (r > 0 || (r < 0 && errno != EINTR)) return true;  // read() tells the rest
    }
}

}  // namespace

size_t byte_input::fill(size_t n) {
    n = std::min(n, max_lookahead);
    while (buffered() < n && !eof_) {
        uint8_t* store = storage_.data();
        if (end_ == store + storage_.size()) {
            // Move the unread tail to the front; the window keeps its meaning
            // of "input offset base_ is window_[0]".
            const size_t keep = buffered();
            base_ += static_cast<uint64_t>(cur_ - window_);
            std::memmove(store, cur_, keep);
            window_ = cur_ = store;
            end_ = store + keep;
        }
        uint8_t* write_at = store + (end_ - store);
        size_t room = storage_.size() - static_cast<size_t>(end_ - store);
        if (sought_) {
            room = std::min(room, std::max(n - buffered(), read_after_seek));
            sought_ = false;
        }
        if (!seekable_ && !wait_readable(fd_, stop_)) {
            eof_ = true;
            break;
        }
        const ssize_t got = ::read(fd_, write_at, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw input_error(std::string("read failed: ") + std::strerror(errno));
        }
        if (got == 0) {
            eof_ = true;
            break;
        }
        end_ += got;
    }
    return buffered();
}

void byte_input::consume(size_t n) { cur_ += std::min(n, buffered()); }

size_t byte_input::read(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (buffered() == 0 && fill(1) == 0) break;
        const size_t take = std::min(n - done, buffered());
        std::memcpy(dst + done, cur_, take);
        cur_ += take;
        done += take;
    }
    return done;
}

size_t byte_input::append_to(std::vector<uint8_t>& dst, uint64_t n) {
    size_t done = 0;
    while (done < n) {
        if (buffered() == 0 && fill(max_lookahead) == 0) break;
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(n - done, static_cast<uint64_t>(buffered())));
        dst.insert(dst.end(), cur_, cur_ + take);
        cur_ += take;
        done += take;
    }
    return done;
}

uint64_t byte_input::skip(uint64_t n) {
    uint64_t done = std::min<uint64_t>(n, buffered());
    cur_ += done;
    if (done == n) return done;
    if (seekable_ && size_) {
        // Never seek past the end: the position must stay an input offset.
        const uint64_t here = position();
        const uint64_t left = *size_ > here ? *size_ - here : 0;
        const uint64_t jump = std::min(n - done, left);
        if (jump > 0 && ::lseek(fd_, static_cast<off_t>(here + jump), SEEK_SET) >= 0) {
            base_ = here + jump;
            window_ = cur_ = end_ = storage_.data();
            done += jump;
            sought_ = true;
        }
        if (done == n) return done;
    }
    while (done < n) {
        if (fill(1) == 0) break;
        const uint64_t take = std::min<uint64_t>(n - done, buffered());
        cur_ += take;
        done += take;
    }
    return done;
}

bool byte_input::seek(uint64_t offset) {
    if (!size_ || offset > *size_ || (fd_ >= 0 && !seekable_)) return false;
    // Within the window (always, for memory): no system call.
    if (offset >= base_ && offset - base_ <= static_cast<uint64_t>(end_ - window_)) {
        cur_ = window_ + (offset - base_);
        return true;
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    base_ = offset;
    window_ = cur_ = end_ = storage_.data();
    eof_ = false;
    sought_ = true;
    return true;
}

std::optional<size_t> byte_input::read_at(uint64_t offset, uint8_t* dst, size_t n) {
    if (fd_ < 0) {
        // Memory: the window is the whole block.
        const uint64_t total = static_cast<uint64_t>(end_ - window_);
        if (offset >= total) return 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, total - offset));
        std::memcpy(dst, window_ + offset, take);
        return take;
    }
    if (!seekable_ || !size_) return std::nullopt;
    // Offsets come from the input: past the known end is the end, as for
    // memory (pread would refuse offsets beyond off_t).
    if (offset >= *size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, *size_ - offset));
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw input_error(std::string("read failed: ") + std::strerror(errno));
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace mjtool
