// SPDX-License-Identifier: BSD-2-Clause
#include "containers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "input/common.h"
#include "signals.h"

namespace mjtool {

// ---------------------------------------------------------------- byte_input

namespace {
constexpr size_t file_buffer_bytes = 1 << 20;  // >= 2 * max_lookahead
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

std::unique_ptr<byte_input> byte_input::open(const std::string& path) {
    if (path == "-") return std::make_unique<byte_input>(STDIN_FILENO, false);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(std::strerror(errno));
    return std::make_unique<byte_input>(fd, true);
}

namespace {

// A pipe or terminal with nothing to read is waited on in short slices, so
// that Ctrl-C ends a run whose input has gone silent: the input then counts
// as ended. False when a stop was asked for.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (stop_requested()) return false;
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
        const size_t room = storage_.size() - static_cast<size_t>(end_ - store);
        if (!seekable_ && !wait_readable(fd_)) {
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

// -------------------------------------------------------------- frame_reader

std::vector<std::string> frame_reader::take_warnings() { return std::exchange(warnings_, {}); }

void frame_reader::warn(std::string message) {
    // A damaged input can produce one note per chunk; keep the first ones.
    if (warnings_.size() < 64) warnings_.push_back(std::move(message));
}

// ---------------------------------------------- helpers shared by the readers

namespace input {

std::string printable(std::span<const uint8_t> raw) {
    std::string s;
    for (uint8_t c : raw) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return s;
}

std::string fourcc_text(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// Case is not kept consistently by writers.
bool is_mjpeg_fourcc(uint32_t code) {
    static constexpr const char* names[] = {"MJPG", "JPEG", "AVRN", "AVDJ", "DMB1", "MJPA",
                                            "IJPG", "SLMJ", "CJPG", "QIVG", "ACDV", "MVJP"};
    std::string upper = fourcc_text(code);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return upper == n; });
}

// Matroska stores nanoseconds, so 30000/1001 arrives as 33366667.
void set_rate(container_info& info, uint64_t timescale, uint64_t duration) {
    if (timescale == 0 || duration == 0) return;
    const double fps = static_cast<double>(timescale) / static_cast<double>(duration);
    if (!(fps >= 0.01 && fps <= 1000000)) return;
    const double tolerance = fps * 1e-6 + 1e-9;
    for (uint32_t base : {24u, 30u, 48u, 60u, 120u, 240u}) {
        const double ntsc = base * 1000.0 / 1001.0;
        if (std::abs(fps - ntsc) < tolerance) {
            info.fps_num = base * 1000;
            info.fps_den = 1001;
            return;
        }
    }
    const double whole = std::round(fps);
    if (whole >= 1 && std::abs(fps - whole) < tolerance) {
        info.fps_num = static_cast<uint32_t>(whole);
        info.fps_den = 1;
        return;
    }
    uint64_t g = std::gcd(timescale, duration);
    uint64_t num = timescale / g, den = duration / g;
    while (num > std::numeric_limits<uint32_t>::max() || den > std::numeric_limits<uint32_t>::max()) {
        num >>= 1;
        den >>= 1;
    }
    if (num == 0 || den == 0) return;
    info.fps_num = static_cast<uint32_t>(num);
    info.fps_den = static_cast<uint32_t>(den);
}

std::optional<uint64_t> read_span(byte_input& in, uint64_t offset, uint64_t size,
                                  std::vector<uint8_t>& out) {
    out.clear();
    const uint64_t here = in.position();
    if (offset >= here) {
        if (in.skip(offset - here) < offset - here) return 0;
        return in.append_to(out, size);
    }
    // Behind the reading position: only random access reaches it. The
    // buffer grows with the data read, never ahead of it.
    uint8_t chunk[16384];
    uint64_t done = 0;
    while (done < size) {
        const auto got = in.read_at(offset + done, chunk,
                                    static_cast<size_t>(std::min<uint64_t>(size - done, sizeof chunk)));
        if (!got) return std::nullopt;
        if (*got == 0) break;
        out.insert(out.end(), chunk, chunk + *got);
        done += *got;
    }
    return done;
}

}  // namespace input

namespace {

using namespace input;

constexpr uint32_t fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

// ------------------------------------------------------------- JPEG streams

class jpeg_stream_reader final : public frame_reader {
public:
    jpeg_stream_reader(byte_input& in, uint64_t limit) : in_(in), limit_(limit) {
        info_.format = "JPEG stream";
    }
    bool next(frame_packet& out) override;

private:
    bool find_start();
    // Copies the entropy-coded data up to the marker that ends it; false when
    // the input ends first.
    bool copy_entropy_data(std::vector<uint8_t>& data);
    byte_input& in_;
    uint64_t limit_;
    uint64_t frames_ = 0;
};

bool jpeg_stream_reader::find_start() {
    // SOI followed by the 0xFF of the next marker: every frame starts so.
    for (;;) {
        const size_t n = in_.fill(byte_input::max_lookahead);
        if (n < 3) {
            skipped_ += n;
            in_.consume(n);
            return false;
        }
        const uint8_t* p = in_.peek();
        const size_t limit = n - 2;  // a match needs p[i + 2]
        size_t i = 0;
        while (i < limit) {
            const void* ff = std::memchr(p + i, 0xFF, limit - i);
            if (ff == nullptr) {
                i = limit;
                break;
            }
            i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - p);
            if (p[i + 1] == 0xD8 && p[i + 2] == 0xFF) {
                skipped_ += i;
                in_.consume(i);
                return true;
            }
            ++i;
        }
        skipped_ += i;
        in_.consume(i);
    }
}

bool jpeg_stream_reader::copy_entropy_data(std::vector<uint8_t>& data) {
    for (;;) {
        if (data.size() > limit_) return true;  // the caller reports it
        // Look at no more than the frame may still take, so that a runaway
        // scan stops near the limit.
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(in_.fill(2), limit_ + 1 - data.size()));
        if (n == 0) return false;
        const uint8_t* p = in_.peek();
        const void* ff = std::memchr(p, 0xFF, n);
        const size_t run = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - p) : n;
        data.insert(data.end(), p, p + run);
        in_.consume(run);
        if (ff == nullptr) continue;
        if (in_.fill(2) < 2) {
            data.push_back(0xFF);
            in_.consume(1);
            return false;
        }
        const uint8_t code = in_.peek()[1];
        if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
            // Stuffed zero or restart marker: still entropy-coded data (T.81 F.1.2.3).
            data.push_back(0xFF);
            data.push_back(code);
            in_.consume(2);
        } else if (code == 0xFF) {
            data.push_back(0xFF);  // fill byte before a marker (T.81 B.1.1.2)
            in_.consume(1);
        } else {
            return true;  // a real marker ends the scan's data
        }
    }
}

bool jpeg_stream_reader::next(frame_packet& out) {
    out.data.clear();
    out.truncated = out.repeat = false;
    out.problem.clear();
    if (!find_start()) return false;
    out.offset = in_.position();
    const uint64_t index = frames_++;
    auto& data = out.data;
    data.push_back(0xFF);
    data.push_back(0xD8);
    in_.consume(2);
    for (;;) {
        if (data.size() > limit_) {
            out.problem = "no end of image within " + std::to_string(limit_) + " bytes";
            break;
        }
        size_t n = in_.fill(4);
        if (n == 0) {
            out.truncated = true;
            break;
        }
        const uint8_t* p = in_.peek();
        if (p[0] != 0xFF) {
            n = static_cast<size_t>(std::min<uint64_t>(n, limit_ + 1 - data.size()));
            // Bytes between segments: kept, so that the decoder sees the frame
            // as it was; the walk goes on at the next 0xFF.
            const void* ff = std::memchr(p, 0xFF, n);
            const size_t run = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - p) : n;
            data.insert(data.end(), p, p + run);
            in_.consume(run);
            continue;
        }
        if (n < 2) {
            data.push_back(0xFF);
            in_.consume(1);
            out.truncated = true;
            break;
        }
        const uint8_t code = p[1];
        if (code == 0xFF) {
            data.push_back(0xFF);
            in_.consume(1);
            continue;
        }
        if (code == 0xD8 && data.size() == 2) {
            // Two starts in a row: the first was junk, the frame starts here.
            skipped_ += 2;
            out.offset = in_.position();
            in_.consume(2);
            continue;
        }
        if (code == 0xD8) {
            warn("frame " + std::to_string(index) + " at offset " + std::to_string(out.offset) +
                 " has no end of image before the next frame");
            break;
        }
        data.push_back(0xFF);
        data.push_back(code);
        in_.consume(2);
        if (code == 0xD9) break;
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
        n = in_.fill(2);
        if (n < 2) {
            in_.append_to(data, n);
            out.truncated = true;
            break;
        }
        const uint32_t length = (static_cast<uint32_t>(in_.peek()[0]) << 8) | in_.peek()[1];
        in_.append_to(data, 2);
        if (length < 2) continue;  // malformed; the decoder decides
        if (in_.append_to(data, length - 2) < length - 2) {
            out.truncated = true;
            break;
        }
        if (code == 0xDA && !copy_entropy_data(data)) {
            out.truncated = true;
            break;
        }
    }
    out.declared = data.size();
    if (out.truncated) {
        warn("input ends inside frame " + std::to_string(index) + " at offset " +
             std::to_string(out.offset));
    }
    return true;
}

// ---------------------------------------------------------------------- AVI

constexpr uint32_t id_riff = fourcc("RIFF");
constexpr uint32_t id_list = fourcc("LIST");
constexpr uint32_t type_avi = fourcc("AVI ");
constexpr uint32_t type_avix = fourcc("AVIX");
constexpr uint32_t type_movi = fourcc("movi");
constexpr uint32_t type_rec = fourcc("rec ");
constexpr uint32_t type_hdrl = fourcc("hdrl");
constexpr uint32_t type_strl = fourcc("strl");
constexpr uint32_t type_odml = fourcc("odml");
constexpr uint32_t id_avih = fourcc("avih");
constexpr uint32_t id_strh = fourcc("strh");
constexpr uint32_t id_strf = fourcc("strf");
constexpr uint32_t id_dmlh = fourcc("dmlh");
constexpr uint32_t type_vids = fourcc("vids");

// RIFF, movi, rec and one spare: real files nest three deep.
constexpr size_t max_list_depth = 8;

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class avi_reader final : public frame_reader {
public:
    avi_reader(byte_input& in, uint64_t limit);
    bool next(frame_packet& out) override;

private:
    enum class step_result { chunk, frame, end };
    step_result step(frame_packet* out);
    void read_header_chunk(uint32_t id, uint32_t list_type, uint64_t size);
    bool is_video_chunk(uint32_t id) const;
    bool in_movi() const;
    void finish_info();

    struct level {
        uint64_t end;
        uint32_t type;
    };
    byte_input& in_;
    uint64_t limit_;
    std::vector<level> stack_;
    uint64_t frames_ = 0;
    bool warned_overrun_ = false;
    bool warned_truncated_ = false;

    // Header fields as read; the video stream is the first strl of type vids.
    int32_t strl_count_ = 0;
    int32_t current_strl_ = -1;
    int32_t video_stream_ = -1;
    uint32_t avih_usec_ = 0, avih_frames_ = 0, avih_width_ = 0, avih_height_ = 0;
    uint32_t strh_handler_ = 0, strh_scale_ = 0, strh_rate_ = 0, strh_length_ = 0;
    uint32_t strf_compression_ = 0;
    int32_t strf_width_ = 0, strf_height_ = 0;
    uint32_t dmlh_frames_ = 0;
    bool dmlh_seen_ = false;
};

avi_reader::avi_reader(byte_input& in, uint64_t limit) : in_(in), limit_(limit) {
    info_.format = "AVI";
    if (in_.fill(12) < 12 || le32(in_.peek()) != id_riff || le32(in_.peek() + 8) != type_avi) {
        throw input_error("not an AVI file (no RIFF AVI header)");
    }
    // Walk the headers up to the start of the first movi list.
    while (!in_movi()) {
        const step_result r = step(nullptr);
        if (r == step_result::end) break;
    }
    if (video_stream_ < 0 && strl_count_ > 0) {
        throw input_error("AVI file without a video stream");
    }
    finish_info();
    // Only the format field is trusted here: strh's handler is often blank
    // or a writer's own name.
    if (strf_compression_ != 0 && !is_mjpeg_fourcc(strf_compression_)) {
        throw input_error("video is " + fourcc_text(strf_compression_) + ", not MJPG");
    }
}

bool avi_reader::in_movi() const {
    return std::any_of(stack_.begin(), stack_.end(), [](const level& l) {
        return l.type == type_movi || l.type == type_rec;
    });
}

bool avi_reader::is_video_chunk(uint32_t id) const {
    const uint8_t c0 = id & 0xFF, c1 = (id >> 8) & 0xFF, c2 = (id >> 16) & 0xFF,
                  c3 = (id >> 24) & 0xFF;
    if (c2 != 'd' || (c3 != 'c' && c3 != 'b')) return false;
    const int h0 = hex_value(c0), h1 = hex_value(c1);
    if (h0 < 0 || h1 < 0) return false;
    if (video_stream_ < 0) return true;
    // Stream numbers are written as two decimal digits by most muxers and as
    // two hex digits by a few; below 10 both agree.
    const bool decimal = h0 < 10 && h1 < 10 && h0 * 10 + h1 == video_stream_;
    return decimal || h0 * 16 + h1 == video_stream_;
}

void avi_reader::read_header_chunk(uint32_t id, uint32_t list_type, uint64_t size) {
    std::array<uint8_t, 64> b{};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, b.size()));
    const size_t got = in_.read(b.data(), want);
    in_.skip(size - got);
    if (id == id_avih && list_type == type_hdrl) {
        avih_usec_ = le32(&b[0]);
        avih_frames_ = le32(&b[16]);
        avih_width_ = le32(&b[32]);
        avih_height_ = le32(&b[36]);
    } else if (id == id_strh && list_type == type_strl) {
        if (le32(&b[0]) == type_vids && video_stream_ < 0) {
            video_stream_ = current_strl_;
            strh_handler_ = le32(&b[4]);
            strh_scale_ = le32(&b[20]);
            strh_rate_ = le32(&b[24]);
            strh_length_ = le32(&b[32]);
        }
    } else if (id == id_strf && list_type == type_strl) {
        if (video_stream_ >= 0 && video_stream_ == current_strl_ && strf_compression_ == 0) {
            // BITMAPINFOHEADER: biWidth, biHeight (negative: top-down), biCompression.
            strf_width_ = static_cast<int32_t>(le32(&b[4]));
            strf_height_ = static_cast<int32_t>(le32(&b[8]));
            strf_compression_ = le32(&b[16]);
        }
    } else if (id == id_dmlh && list_type == type_odml) {
        dmlh_frames_ = le32(&b[0]);
        dmlh_seen_ = true;
    }
}

void avi_reader::finish_info() {
    auto plausible = [](int64_t v) { return v > 0 && v <= 65535 ? static_cast<int32_t>(v) : 0; };
    if (strh_rate_ != 0 && strh_scale_ != 0) {
        const uint32_t g = std::gcd(strh_rate_, strh_scale_);
        info_.fps_num = strh_rate_ / g;
        info_.fps_den = strh_scale_ / g;
    } else if (avih_usec_ != 0) {
        const uint32_t g = std::gcd(1000000u, avih_usec_);
        info_.fps_num = 1000000u / g;
        info_.fps_den = avih_usec_ / g;
    }
    info_.width = plausible(strf_width_);
    info_.height = plausible(strf_height_ < 0 ? -static_cast<int64_t>(strf_height_) : strf_height_);
    if (info_.width == 0 || info_.height == 0) {
        info_.width = plausible(avih_width_);
        info_.height = plausible(avih_height_);
    }
    // dmlh counts all RIFF parts of an OpenDML file; avih only the first.
    info_.frame_count = dmlh_frames_ ? dmlh_frames_ : strh_length_ ? strh_length_ : avih_frames_;
    const uint32_t codec = strf_compression_ ? strf_compression_ : strh_handler_;
    if (codec != 0) info_.codec = fourcc_text(codec);
    if (dmlh_seen_) info_.format = "AVI (OpenDML)";
}

avi_reader::step_result avi_reader::step(frame_packet* out) {
    while (!stack_.empty() && in_.position() >= stack_.back().end) stack_.pop_back();
    const uint64_t pos = in_.position();
    const uint64_t limit = stack_.empty() ? unbounded : stack_.back().end;
    const size_t n = in_.fill(12);
    if (limit - pos < 8 && n >= limit - pos) {
        // Too little room left in the list for a chunk header: padding. When
        // the input ends inside it, skipping would make no progress: the
        // truncation below ends the walk.
        in_.skip(limit - pos);
        return step_result::chunk;
    }
    if (n < 8) {
        if ((n > 0 || (limit != unbounded && limit > pos)) && !warned_truncated_) {
            warned_truncated_ = true;
            warn("input ends at offset " + std::to_string(pos + n) + " inside the AVI structure");
        }
        in_.consume(n);
        return step_result::end;
    }
    const uint8_t* p = in_.peek();
    const uint32_t id = le32(p);
    const uint32_t size = le32(p + 4);
    uint64_t chunk_end = pos + 8 + size + (size & 1);  // odd sizes are padded to even

    if (stack_.empty()) {
        // Top level: a sequence of RIFF chunks, AVI first, then AVIX parts.
        if (id != id_riff || n < 12 ||
            (le32(p + 8) != type_avi && le32(p + 8) != type_avix)) {
            if (frames_ > 0 || id != 0) warn("data after the last RIFF part ignored");
            return step_result::end;
        }
        if (le32(p + 8) == type_avix) info_.format = "AVI (OpenDML)";
        // A RIFF size of 0 is left by writers that stopped before finishing.
        stack_.push_back({size == 0 ? unbounded : chunk_end, le32(p + 8)});
        in_.consume(12);
        return step_result::chunk;
    }
    if (chunk_end > limit) {
        if (!warned_overrun_ && limit != unbounded) {
            warned_overrun_ = true;
            warn("chunk '" + fourcc_text(id) + "' at offset " + std::to_string(pos) +
                 " runs past the end of its list; cut at the list end");
        }
        chunk_end = limit;
    }
    const uint32_t parent = stack_.back().type;

    if (id == id_list && size >= 4 && n >= 12 && chunk_end >= pos + 12) {
        const uint32_t type = le32(p + 8);
        const bool wanted = type == type_movi || type == type_rec || type == type_hdrl ||
                            type == type_strl || type == type_odml;
        if (wanted && stack_.size() < max_list_depth) {
            if (type == type_strl) current_strl_ = strl_count_++;
            stack_.push_back({chunk_end, type});
            in_.consume(12);
            return step_result::chunk;
        }
    } else if (out != nullptr && in_movi() && id != id_list && id != id_riff &&
               is_video_chunk(id)) {
        in_.consume(8);
        const uint64_t payload = std::min<uint64_t>(size, chunk_end - (pos + 8));
        out->data.clear();
        out->offset = pos + 8;
        out->declared = size;
        out->truncated = out->repeat = false;
        out->problem.clear();
        const uint64_t index = frames_++;
        if (size == 0) {
            out->repeat = true;  // an empty chunk keeps the previous picture (a dropped frame)
        } else if (size > limit_) {
            out->problem = "chunk of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                           std::to_string(limit_) + " bytes";
        } else {
            const size_t got = in_.append_to(out->data, payload);
            if (got < size) {
                out->truncated = true;
                warn("frame " + std::to_string(index) + " at offset " + std::to_string(pos + 8) +
                     " has " + std::to_string(got) + " of its " + std::to_string(size) +
                     " bytes");
            }
        }
        const uint64_t here = in_.position();
        if (chunk_end > here) in_.skip(chunk_end - here);
        return step_result::frame;
    } else if (id == id_avih || id == id_strh || id == id_strf || id == id_dmlh) {
        in_.consume(8);
        read_header_chunk(id, parent, chunk_end - (pos + 8));
        return step_result::chunk;
    }
    in_.skip(chunk_end - pos);
    return step_result::chunk;
}

bool avi_reader::next(frame_packet& out) {
    for (;;) {
        const step_result r = step(&out);
        if (r == step_result::frame) return true;
        if (r == step_result::end) return false;
    }
}


}  // namespace

std::unique_ptr<frame_reader> open_jpeg_stream(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<jpeg_stream_reader>(in, frame_limit);
}

std::unique_ptr<frame_reader> open_avi(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<avi_reader>(in, frame_limit);
}

std::unique_ptr<frame_reader> open_frames(byte_input& in, uint64_t frame_limit) {
    using namespace input;
    const size_t n = in.fill(12);
    if (n >= 12 && le32(in.peek()) == id_riff) {
        if (le32(in.peek() + 8) != type_avi) throw input_error("RIFF file that is not AVI");
        return open_avi(in, frame_limit);
    }
    if (n >= 4 && be32(in.peek()) == ebml_magic) return open_matroska(in, frame_limit);
    // A box header: size, then a type that starts QuickTime and MP4 files.
    if (n >= 8 && !(in.peek()[0] == 0xFF && in.peek()[1] == 0xD8) &&
        is_top_level_box(be32(in.peek() + 4))) {
        return open_mp4(in, frame_limit);
    }
    return open_jpeg_stream(in, frame_limit);
}

}  // namespace mjtool
