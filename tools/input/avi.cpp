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
constexpr uint32_t id_idx1 = fourcc("idx1");
constexpr uint32_t id_indx = fourcc("indx");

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
    struct index_entry {
        uint32_t id;
        uint64_t offset, size;
    };
    bool find_indexed(uint64_t index, uint64_t& number, index_entry& found);
    std::optional<uint64_t> chunk_at(const index_entry& e);
    bool find_odml(uint64_t index, uint64_t& number, uint64_t& header_at);
    struct level {
        uint64_t end;
        uint32_t type;
    };
    bool enclosing_lists(uint64_t header_at, std::vector<level>& lists);
    enum class step_result { chunk, frame, end };
    step_result step(frame_packet* out);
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
    uint64_t movi_at_ = 0, movi_end_ = 0;  // the first movi list: its type field, its end
    uint64_t indx_at_ = 0, indx_size_ = 0;  // the video stream's OpenDML super index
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
    if (in_movi()) {
        movi_at_ = in_.position() - 4;  // where idx1 offsets count from
        movi_end_ = stack_.back().end;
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
    } else if (id == id_indx && parent == type_strl && video_stream_ >= 0 &&
               current_strl_ == video_stream_ && indx_at_ == 0) {
        // Read only when a start asks for it.
        indx_at_ = pos + 8;
        indx_size_ = chunk_end - indx_at_;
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

// The chunk an index entry names, checked against the file: its input
// offset when the header there carries the entry's id and size. Writers
// count idx1 offsets from the movi list's type field, a few from the file's
// start; the check tells which.
std::optional<uint64_t> avi_reader::chunk_at(const index_entry& e) {
    for (const uint64_t base : {movi_at_, uint64_t{0}}) {
        if (e.offset > unbounded - base) continue;
        const uint64_t at = base + e.offset;
        if (at < movi_at_ + 4 || at >= movi_end_) continue;
        uint8_t h[8];
        const auto got = in_.read_at(at, h, sizeof h);
        if (got && *got == sizeof h && le32(h) == e.id && le32(h + 4) == e.size) return at;
    }
    return std::nullopt;
}

// The video entry of idx1 numbered `index`, or the last one before it
// that is not empty: its number and entry. False when the file has no usable idx1. The table
// is read in slices, never by its claimed size, and the walk stops at the
// end of the file.
bool avi_reader::find_indexed(uint64_t index, uint64_t& number, index_entry& found) {
    const auto total = in_.size();
    if (!total || movi_end_ == 0 || movi_end_ == unbounded) return false;
    // idx1 follows the movi list, perhaps after padding chunks.
    uint64_t at = movi_end_, table = 0, table_end = 0;
    for (int chunks = 0; chunks < 16; ++chunks) {
        uint8_t h[8];
        const auto got = in_.read_at(at, h, sizeof h);
        if (!got || *got < sizeof h) return false;
        const uint32_t size = le32(h + 4);
        if (le32(h) == id_idx1) {
            table = at + 8;
            table_end = std::min<uint64_t>(table + size, *total);
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (table == 0) return false;
    uint8_t slice[16 * 512];
    uint64_t seen = 0, last_offset = 0;
    bool any = false;
    for (uint64_t pos = table; pos + 16 <= table_end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof slice, (table_end - pos) / 16 * 16));
        const auto got = in_.read_at(pos, slice, want);
        if (!got || *got < 16) break;
        for (size_t i = 0; i + 16 <= *got; i += 16) {
            const uint32_t id = le32(slice + i);
            if (!is_video_chunk(id)) continue;
            const uint64_t offset = le32(slice + i + 8);
            // Chunks follow each other in the file; an index that goes back
            // cannot be trusted to count them.
            if (any && offset <= last_offset) return false;
            last_offset = offset;
            const uint64_t n = seen++;
            const uint32_t size = le32(slice + i + 12);
            // Land on a chunk with a picture, so that a repeat at `index`
            // has the picture it repeats among the frames read past.
            if (size != 0 || !any) {
                found = {id, offset, size};
                number = n;
                any = true;
            }
            if (n == index) return true;
        }
        pos += *got / 16 * 16;
    }
    return any;
}

// The OpenDML index of the video stream: a super index (indx) of standard
// indexes (ix##), each over a run of chunks with absolute offsets, across
// every RIFF part. The chunk numbered `index`, or the last one before it
// with a picture in the same standard index: its number and the input
// offset of its header, checked against the file.
bool avi_reader::find_odml(uint64_t index, uint64_t& number, uint64_t& header_at) {
    const auto total = in_.size();
    if (indx_at_ == 0 || !total || indx_size_ < 24) return false;
    uint8_t h[32];
    if (in_.read_at(indx_at_, h, 24) != 24) return false;
    // wLongsPerEntry 4, an index of indexes.
    if ((h[0] | (h[1] << 8)) != 4 || h[3] != 0) return false;
    // Counts are cut to what the chunk and the file hold.
    const uint64_t room = std::min(indx_size_, *total - std::min(indx_at_, *total));
    if (room < 24) return false;
    const uint64_t entries = std::min<uint64_t>(le32(h + 4), (room - 24) / 16);
    uint64_t first = 0, ix = 0;
    bool found = false;
    for (uint64_t i = 0; i < entries; ++i) {
        uint8_t e[16];
        if (in_.read_at(indx_at_ + 24 + 16 * i, e, sizeof e) != sizeof e) return false;
        const uint32_t frames = le32(e + 12);
        const uint64_t at = (static_cast<uint64_t>(le32(e + 4)) << 32) | le32(e);
        // The frame numbers are the sum of these counts: each must be the
        // count its standard index holds.
        uint8_t x[16];
        if (in_.read_at(at, x, sizeof x) != sizeof x || le32(x + 12) != frames) return false;
        // The standard index that holds the frame, or the last one.
        if (index - first < frames || i + 1 == entries) {
            ix = at;
            found = true;
            break;
        }
        first += frames;
    }
    if (!found || ix >= *total) return false;
    // ix## chunk: header, wLongsPerEntry 2, an index of chunks, count,
    // chunk id, qwBaseOffset; then offset (of the data) and size per chunk.
    if (in_.read_at(ix, h, 32) != 32 || h[8] != 2 || h[9] != 0 || h[11] != 1) return false;
    const uint64_t ix_size = le32(h + 4);
    if (ix_size < 24) return false;
    // 32 bytes were read at ix, so the file holds the 24 of the header.
    const uint64_t count = std::min<uint64_t>(le32(h + 12), (std::min(ix_size, *total - ix - 8) - 24) / 8);
    const uint64_t base = (static_cast<uint64_t>(le32(h + 24)) << 32) | le32(h + 20);
    const uint64_t want = std::min<uint64_t>(index - first, count == 0 ? 0 : count - 1);
    std::optional<uint64_t> best_at, best_size;
    uint64_t best = 0, previous = 0;
    uint8_t slice[8 * 512];
    for (uint64_t k = 0; k <= want && k < count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof slice / 8, std::min(count, want + 1) - k));
        if (in_.read_at(ix + 32 + 8 * k, slice, 8 * n) != 8 * n) return false;
        for (size_t i = 0; i < n; ++i, ++k) {
            const uint64_t offset = le32(slice + 8 * i);
            const uint32_t size = le32(slice + 8 * i + 4) & 0x7FFFFFFF;  // the top bit: not a key frame
            if (k > 0 && offset <= previous) return false;
            previous = offset;
            if (size != 0) {
                best = k;
                best_at = offset;
                best_size = size;
            }
        }
    }
    if (!best_at || base > unbounded - *best_at || base + *best_at < 8) return false;
    const uint64_t at = base + *best_at - 8;
    uint8_t c[8];
    if (in_.read_at(at, c, sizeof c) != sizeof c || !is_video_chunk(le32(c)) || le32(c + 4) != *best_size) {
        return false;
    }
    number = first + best;
    header_at = at;
    return true;
}

// Where the chunk header at `header_at` lies: the RIFF part and the movi
// list that hold it, as the reader's list stack, found by the parts' and
// lists' sizes. False when it lies in no movi list.
bool avi_reader::enclosing_lists(uint64_t header_at, std::vector<level>& lists) {
    uint64_t part = 0;
    for (int parts = 0; parts < 4096; ++parts) {
        uint8_t h[12];
        if (in_.read_at(part, h, sizeof h) != sizeof h || le32(h) != id_riff) return false;
        const uint32_t size = le32(h + 4);
        const uint64_t part_end = size == 0 ? unbounded : part + 8 + size + (size & 1);
        if (header_at >= part_end) {
            part = part_end;
            continue;
        }
        const uint32_t part_type = le32(h + 8);
        uint64_t child = part + 12;
        for (int children = 0; children < 1024 && child < header_at; ++children) {
            if (in_.read_at(child, h, sizeof h) != sizeof h) return false;
            const uint32_t csize = le32(h + 4);
            const uint64_t child_end = std::min(part_end, child + 8 + csize + (csize & 1));
            if (le32(h) == id_list && le32(h + 8) == type_movi && header_at >= child + 12 &&
                header_at < child_end) {
                lists = {{part_end, part_type}, {child_end, type_movi}};
                return true;
            }
            child = child_end;
        }
        return false;
    }
    return false;
}

uint64_t avi_reader::seek_to(uint64_t index) {
    if (index == 0 || frames_ != 0) return frames_;
    uint64_t number = 0;
    std::vector<level> lists;
    if (uint64_t header_at = 0; find_odml(index, number, header_at) && header_at >= in_.position() &&
                                enclosing_lists(header_at, lists)) {
        const uint64_t gap = header_at - in_.position();
        stack_ = std::move(lists);
        if (in_.skip(gap) < gap) return frames_;
        frames_ = number;
        return number;
    }
    index_entry e{};
    if (!find_indexed(index, number, e)) return frames_;
    const auto at = chunk_at(e);
    if (!at || *at < in_.position()) {
        warn("the AVI index (idx1) does not match the file; frames are counted from the start");
        return frames_;
    }
    if (in_.skip(*at - in_.position()) < *at - in_.position()) return frames_;
    frames_ = number;
    return number;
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
