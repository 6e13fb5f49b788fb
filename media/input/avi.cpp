// SPDX-License-Identifier: BSD-2-Clause
// AVI: RIFF AVI and the OpenDML AVIX extensions, LIST movi and LIST rec,
// odd-size padding.
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "input/common.h"

namespace mjtool {

namespace {

using namespace input;

constexpr uint32_t fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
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
    uint64_t seek_to(uint64_t index) override;

private:
    struct level {
        uint64_t end;
        uint32_t type;
    };
    // seek_to()'s place to go back to: a chunk header and the reader's
    // state there.
    struct walk_mark {
        uint64_t at, number;
        std::vector<level> stack;
        bool warned_overrun, warned_truncated;
    };
    enum class step_result { chunk, frame, end };
    // `out` takes a video chunk's frame; with `walk` instead, a video chunk
    // is counted unread, and a picture marks `walk` (the notes until it
    // go to `notes`). Neither: headers only.
    step_result step(frame_packet* out, walk_mark* walk = nullptr,
                     std::vector<std::string>* notes = nullptr);
    void read_header_chunk(uint32_t id, uint32_t list_type, uint64_t size);
    bool is_video_chunk(uint32_t id) const;
    bool in_movi() const;
    void finish_info();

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
    // Every video chunk is one frame slot, so a tick is one frame.
    info_.time_num = info_.fps_den;
    info_.time_den = info_.fps_num;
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

avi_reader::step_result avi_reader::step(frame_packet* out, walk_mark* walk,
                                        std::vector<std::string>* notes) {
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
    } else if ((out != nullptr || walk != nullptr) && in_movi() && id != id_list && id != id_riff &&
               is_video_chunk(id)) {
        if (walk != nullptr) {
            // seek_to(): counted by its header as next() numbers it; a
            // picture is a place to land.
            if (size != 0) {
                for (auto& note : take_warnings()) notes->push_back(std::move(note));
                *walk = {pos, frames_, stack_, warned_overrun_, warned_truncated_};
            }
            ++frames_;
            in_.skip(chunk_end - pos);
            return step_result::frame;
        }
        in_.consume(8);
        const uint64_t payload = std::min<uint64_t>(size, chunk_end - (pos + 8));
        out->data.clear();
        out->offset = pos + 8;
        out->declared = size;
        out->truncated = out->repeat = false;
        out->problem.clear();
        out->pts.reset();
        out->duration.reset();
        const uint64_t index = frames_++;
        if (info_.time_den != 0) {
            // An empty chunk holds its own slot: the repeat has its own time.
            out->pts = static_cast<int64_t>(index);
            out->duration = 1;
        }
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

uint64_t avi_reader::seek_to(uint64_t index) {
    // By the chunk headers alone, walked by the rules next() reads by: the
    // frame numbers are the whole reading's, and the walk ends where it
    // ends. An index (idx1, OpenDML's) can name chunks that reading never
    // reaches, or count them otherwise. The reader then goes back to the
    // last picture at or before `index`, so that a repeat there has its
    // picture among the frames read past; the notes and their flags are
    // those the reading would have given up to there.
    if (index == 0 || frames_ != 0 || !in_.size()) return frames_;
    std::vector<std::string> notes = take_warnings();
    walk_mark land{in_.position(), frames_, stack_, warned_overrun_, warned_truncated_};
    while (frames_ <= index && step(nullptr, &land, &notes) != step_result::end) {
    }
    if (!in_.seek(land.at)) return frames_;  // cannot happen: the walk went forward from there
    take_warnings();
    for (auto& note : notes) warn(std::move(note));
    frames_ = land.number;
    stack_ = std::move(land.stack);
    warned_overrun_ = land.warned_overrun;
    warned_truncated_ = land.warned_truncated;
    return frames_;
}

}  // namespace

namespace input {

int probe_avi(std::span<const uint8_t> head) {
    // Every RIFF file is claimed, so that one of another form is refused in
    // words rather than read as a stream of junk.
    return head.size() >= 12 && le32(head.data()) == id_riff ? probe_certain : 0;
}

std::unique_ptr<frame_reader> open_riff(byte_input& in, uint64_t frame_limit) {
    if (in.fill(12) >= 12 && le32(in.peek() + 8) != type_avi) {
        throw input_error("RIFF file that is not AVI");
    }
    return open_avi(in, frame_limit);
}

}  // namespace input

std::unique_ptr<frame_reader> open_avi(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<avi_reader>(in, frame_limit);
}

}  // namespace mjtool
