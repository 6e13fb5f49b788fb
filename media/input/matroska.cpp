// SPDX-License-Identifier: BSD-2-Clause
// Matroska and WebM: the frames of the Motion-JPEG track, found by its track
// number in SimpleBlock and BlockGroup/Block elements; laced blocks (Xiph,
// EBML, fixed) give several frames. Attachments, other tracks and every
// other element are passed over by their sizes. Clusters of unknown size
// (live streams) end where the next top-level element starts.
// A start at frame N walks the block headers only: the frames of the blocks
// before it are counted from their lace headers and their payloads skipped.
// Cues are no help there: they index times and clusters, and a cluster's
// frame count is known only from its blocks' headers.
#include <algorithm>
#include <cstring>

#include "input/common.h"

namespace mjtool {
namespace input {

namespace {

constexpr uint64_t ebml_unknown = std::numeric_limits<uint64_t>::max();

constexpr uint64_t id_segment = 0x18538067;
constexpr uint64_t id_seek_head = 0x114D9B74;
constexpr uint64_t id_info = 0x1549A966;
constexpr uint64_t id_tracks = 0x1654AE6B;
constexpr uint64_t id_cluster = 0x1F43B675;
constexpr uint64_t id_cues = 0x1C53BB6B;
constexpr uint64_t id_attachments = 0x1941A469;
constexpr uint64_t id_chapters = 0x1043A770;
constexpr uint64_t id_tags = 0x1254C367;
constexpr uint64_t id_block_group = 0xA0;
constexpr uint64_t id_block = 0xA1;
constexpr uint64_t id_simple_block = 0xA3;
constexpr uint64_t id_timecode = 0xE7;        // a cluster's time
constexpr uint64_t id_block_duration = 0x9B;
constexpr uint64_t id_timecode_scale = 0x2AD7B1;

// Elements that can only stand at the segment's level: they end a cluster
// of unknown size.
bool is_top_level(uint64_t id) {
    switch (id) {
        case id_seek_head: case id_info: case id_tracks: case id_cluster: case id_cues:
        case id_attachments: case id_chapters: case id_tags: case id_segment: case ebml_magic:
            return true;
        default:
            return false;
    }
}

// An EBML variable-size integer at p (at most `n` bytes there); the ID form
// keeps its length marker, the size form drops it (all ones: unknown size).
struct vint {
    uint64_t value = 0;
    size_t length = 0;  // 0: invalid or cut
};
vint read_vint(const uint8_t* p, size_t n, bool is_id) {
    vint v;
    if (n == 0 || p[0] == 0) return v;
    size_t len = 1;
    while (!(p[0] & (0x80 >> (len - 1)))) ++len;
    if (len > (is_id ? 4u : 8u) || len > n) return v;
    uint64_t value = is_id ? p[0] : (p[0] & (0xFF >> len));
    bool all_ones = value == (0xFFu >> len);
    for (size_t i = 1; i < len; ++i) {
        value = (value << 8) | p[i];
        all_ones = all_ones && p[i] == 0xFF;
    }
    v.value = !is_id && all_ones ? ebml_unknown : value;
    v.length = len;
    return v;
}

struct ebml_element {
    uint64_t id = 0;
    std::span<const uint8_t> payload;
};

std::vector<ebml_element> elements_in(std::span<const uint8_t> data) {
    std::vector<ebml_element> out;
    size_t pos = 0;
    while (pos < data.size() && out.size() < 4096) {
        const vint id = read_vint(data.data() + pos, data.size() - pos, true);
        if (id.length == 0) break;
        // The size may start exactly at the end: read_vint sees n == 0.
        const vint size = read_vint(data.data() + pos + id.length, data.size() - pos - id.length, false);
        if (size.length == 0) break;
        pos += id.length + size.length;
        const uint64_t len = std::min<uint64_t>(size.value, data.size() - pos);
        out.push_back({id.value, data.subspan(pos, static_cast<size_t>(len))});
        pos += static_cast<size_t>(len);
    }
    return out;
}

uint64_t ebml_uint(std::span<const uint8_t> p) {
    uint64_t v = 0;
    for (size_t i = 0; i < p.size() && i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The first Motion-JPEG video track of a Tracks element: its number, with
// `info` filled and its DefaultDuration (ns, 0 when absent) in
// `default_duration`. Throws input_error when there is none.
uint64_t pick_track(std::span<const uint8_t> tracks, container_info& info, uint64_t& default_duration) {
    std::string other;
    bool video = false;
    for (const ebml_element& entry : elements_in(tracks)) {
        if (entry.id != 0xAE) continue;  // TrackEntry
        uint64_t number = 0, type = 0, duration = 0, width = 0, height = 0;
        std::string codec;
        uint32_t vfw_fourcc = 0;
        bool encoded = false;
        for (const ebml_element& e : elements_in(entry.payload)) {
            switch (e.id) {
                case 0xD7: number = ebml_uint(e.payload); break;                  // TrackNumber
                case 0x83: type = ebml_uint(e.payload); break;                    // TrackType
                case 0x86: codec = printable(e.payload.first(std::min<size_t>(e.payload.size(), 64))); break;
                case 0x23E383: duration = ebml_uint(e.payload); break;            // DefaultDuration
                case 0x6D80: encoded = true; break;                               // ContentEncodings
                case 0x63A2:                                                       // CodecPrivate
                    if (e.payload.size() >= 20) vfw_fourcc = le32(&e.payload[16]);
                    break;
                case 0xE0:                                                         // Video
                    for (const ebml_element& v : elements_in(e.payload)) {
                        if (v.id == 0xB0) width = ebml_uint(v.payload);
                        if (v.id == 0xBA) height = ebml_uint(v.payload);
                    }
                    break;
                default: break;
            }
        }
        if (type != 1) continue;
        video = true;
        // Trailing NULs are padding of the string.
        while (!codec.empty() && codec.back() == '?') codec.pop_back();
        std::string name = codec;
        bool jpeg = codec == "V_MJPEG";
        if (codec == "V_MS/VFW/FOURCC" && vfw_fourcc != 0) {
            name += ' ';
            name += fourcc_text(vfw_fourcc);
            jpeg = is_mjpeg_fourcc(vfw_fourcc);
        }
        if (!jpeg || number == 0) {
            if (other.empty()) other = name;
            continue;
        }
        if (encoded) {
            throw input_error(name + " track whose frames are compressed or encrypted "
                                     "(ContentEncodings), which is not supported");
        }
        info.codec = name;
        if (width > 0 && width <= 65535 && height > 0 && height <= 65535) {
            info.width = static_cast<int32_t>(width);
            info.height = static_cast<int32_t>(height);
        }
        set_rate(info, 1000000000, duration);
        default_duration = duration;
        return number;
    }
    if (!video) throw input_error(info.format + " file without a video track");
    throw input_error("video is " + other + ", not V_MJPEG");
}

// Frame sizes of a laced block of `total` bytes, whose first bytes are
// `p` (all of them unless the input ended early); `pos` is at the lace
// count and ends at the first frame. False when the lacing does not fit.
bool lace_sizes(std::span<const uint8_t> p, uint64_t total, int lacing, size_t& pos,
                std::vector<uint64_t>& sizes) {
    sizes.clear();
    if (pos >= p.size()) return false;
    const size_t count = static_cast<size_t>(p[pos++]) + 1;
    uint64_t sum = 0;
    if (lacing == 2) {  // fixed: equal parts
        const uint64_t left = total - pos;
        if (left % count != 0) return false;
        sizes.assign(count, left / count);
        return true;
    }
    int64_t previous = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        uint64_t size = 0;
        if (lacing == 1) {  // Xiph: runs of 255 and a final smaller byte
            for (;;) {
                if (pos >= p.size()) return false;
                const uint8_t b = p[pos++];
                size += b;
                if (b != 255) break;
            }
        } else {  // EBML: the first size, then signed differences
            const vint v = read_vint(p.data() + pos, p.size() - pos, false);
            if (v.length == 0 || v.value == ebml_unknown) return false;
            pos += v.length;
            if (i == 0) {
                if (v.value > total) return false;
                previous = static_cast<int64_t>(v.value);
            } else {
                const int64_t bias = (int64_t{1} << (7 * v.length - 1)) - 1;
                previous += static_cast<int64_t>(v.value) - bias;
                if (previous < 0 || static_cast<uint64_t>(previous) > total) return false;
            }
            size = static_cast<uint64_t>(previous);
        }
        sum += size;
        if (sum > total) return false;
        sizes.push_back(size);
    }
    if (pos > total || sum > total - pos) return false;
    sizes.push_back(total - pos - sum);
    return true;
}

class matroska_reader final : public frame_reader {
public:
    matroska_reader(byte_input& in, uint64_t limit);
    bool next(frame_packet& out) override;
    uint64_t seek_to(uint64_t index) override;

private:
    struct header {
        uint64_t id = 0, size = 0;
        size_t length = 0;
    };
    // The element header at the reading position, not consumed; false at
    // the end of the input or on bytes that are no header.
    bool peek_header(header& h);
    bool advance();
    void read_block(uint64_t size);
    bool pass_block(uint64_t size);
    bool resync();
    uint64_t element_uint(uint64_t size);
    std::optional<int64_t> nanoseconds(int64_t ticks) const;

    byte_input& in_;
    uint64_t limit_;
    uint64_t track_ = 0;
    uint64_t segment_end_ = unbounded;
    uint64_t cluster_end_ = 0;  // 0: not in a cluster; unbounded: size unknown
    uint64_t group_end_ = 0;    // 0: not in a block group
    // The frames of the block last read, delivered one by one.
    std::vector<uint8_t> block_;
    uint64_t block_offset_ = 0;
    struct piece {
        size_t start, size;
        uint64_t declared;
        std::optional<int64_t> pts, duration;  // ns
    };
    std::vector<piece> pieces_;
    size_t piece_ = 0;
    std::vector<uint64_t> lace_sizes_;
    std::string block_problem_;
    uint64_t frames_ = 0;
    uint64_t pass_until_ = 0;  // seek_to(): blocks wholly before this frame are passed unread
    bool ended_ = false;       // the end was met: reading on would read past it
    bool warned_lacing_ = false, warned_damage_ = false;
    uint64_t timecode_scale_ = 1000000;  // ns per block time unit
    uint64_t default_duration_ = 0;      // ns, 0: none
    std::optional<uint64_t> cluster_time_;
};

bool matroska_reader::peek_header(header& h) {
    const size_t n = in_.fill(12);
    const vint i = read_vint(in_.peek(), n, true);
    if (i.length == 0) return false;
    const vint s = read_vint(in_.peek() + i.length, n - i.length, false);
    if (s.length == 0) return false;
    h = {i.value, s.value, i.length + s.length};
    return true;
}

matroska_reader::matroska_reader(byte_input& in, uint64_t limit) : in_(in), limit_(limit) {
    info_.format = "Matroska";
    // Times are kept in nanoseconds, the unit of the scale and durations.
    info_.time_num = 1;
    info_.time_den = 1000000000;
    header h;
    std::vector<uint8_t> buffer;
    if (!peek_header(h) || h.id != ebml_magic || h.size == ebml_unknown || h.size > max_header_bytes) {
        throw input_error("not a Matroska file (no EBML header)");
    }
    in_.consume(h.length);
    if (in_.append_to(buffer, h.size) == h.size) {
        for (const ebml_element& e : elements_in(buffer)) {
            if (e.id == 0x4282 && printable(e.payload).starts_with("webm")) info_.format = "WebM";
        }
    }
    if (!peek_header(h) || h.id != id_segment) throw input_error(info_.format + " file without a segment");
    in_.consume(h.length);
    if (h.size != ebml_unknown) segment_end_ = in_.position() + h.size;
    bool tracks_seen = false;
    // The segment's children up to the first Cluster, where the frames start.
    for (int elements = 0; elements < 4096 && !tracks_seen; ++elements) {
        if (!peek_header(h) || h.id == id_cluster || h.size == ebml_unknown) break;
        in_.consume(h.length);
        if (h.id == id_tracks) {
            if (h.size > max_header_bytes) {
                throw input_error("the track list of " + std::to_string(h.size) +
                                  " bytes exceeds the limit of " + std::to_string(max_header_bytes) + " bytes");
            }
            buffer.clear();
            in_.append_to(buffer, h.size);
            track_ = pick_track(buffer, info_, default_duration_);
            tracks_seen = true;
        } else if (h.id == id_info && h.size <= max_header_bytes) {
            buffer.clear();
            in_.append_to(buffer, h.size);
            for (const ebml_element& e : elements_in(buffer)) {
                if (e.id == id_timecode_scale && ebml_uint(e.payload) != 0) timecode_scale_ = ebml_uint(e.payload);
            }
        } else {
            in_.skip(h.size);
        }
    }
    if (!tracks_seen) {
        throw input_error(info_.format + " file without a track list (Tracks) before its first "
                          "cluster: its frames cannot be told from other tracks'");
    }
    if (info_.fps_den == 0) {
        warn("the video track has no default duration (variable timing), so the frame rate is "
             "unknown");
    }
}

// After damage inside a cluster: on to the next cluster, found by its ID.
bool matroska_reader::resync() {
    const uint64_t at = in_.position();
    in_.consume(1);
    for (;;) {
        const size_t n = in_.fill(byte_input::max_lookahead);
        if (n < 4) {
            in_.consume(n);
            return false;
        }
        const uint8_t* p = in_.peek();
        size_t i = 0;
        while (i + 4 <= n) {
            const void* hit = std::memchr(p + i, 0x1F, n - 3 - i);
            if (hit == nullptr) {
                i = n - 3;
                break;
            }
            i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
            if (be32(p + i) == id_cluster) {
                in_.consume(i);
                skipped_ += in_.position() - at;
                if (!warned_damage_) {
                    warned_damage_ = true;
                    warn("damaged data at offset " + std::to_string(at) +
                         "; reading went on at the next cluster, offset " + std::to_string(in_.position()));
                }
                cluster_end_ = group_end_ = 0;
                return true;
            }
            ++i;
        }
        in_.consume(i);
    }
}

// An unsigned element's value at the reading position (consumed); an
// oversized one counts as 0.
uint64_t matroska_reader::element_uint(uint64_t size) {
    if (size > 8) {
        in_.skip(size);
        return 0;
    }
    uint8_t b[8] = {};
    const size_t got = in_.read(b, static_cast<size_t>(size));
    return ebml_uint(std::span<const uint8_t>(b, got));
}

// Block time units in nanoseconds; none when they do not fit.
std::optional<int64_t> matroska_reader::nanoseconds(int64_t ticks) const {
    int64_t ns = 0;
    if (timecode_scale_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_mul_overflow(ticks, static_cast<int64_t>(timecode_scale_), &ns)) {
        return std::nullopt;
    }
    return ns;
}

void matroska_reader::read_block(uint64_t size) {
    block_.clear();
    pieces_.clear();
    piece_ = 0;
    block_problem_.clear();
    block_offset_ = in_.position();
    // The track number first: other tracks' blocks are passed over unread.
    const size_t n = in_.fill(12);
    const vint track = read_vint(in_.peek(), static_cast<size_t>(std::min<uint64_t>(n, size)), false);
    if (track.length == 0 || track.value != track_) {
        in_.skip(size);
        return;
    }
    const uint64_t index = frames_;
    if (size > limit_) {
        block_problem_ = "block of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                         std::to_string(limit_) + " bytes";
        pieces_.push_back({0, 0, size, {}, {}});
        in_.skip(size);
        return;
    }
    const size_t got = in_.append_to(block_, size);
    const size_t head = track.length + 3;  // track, 16-bit time, flags
    if (got <= head) {
        warn(std::string(got < size ? "input ends inside" : "no frame in") + " the block at offset " +
             std::to_string(block_offset_));
        return;
    }
    const int lacing = (block_[head - 1] >> 1) & 3;
    // Sizes are taken from the block as declared; the input may end early.
    std::vector<uint64_t> sizes;
    size_t pos = head;
    if (lacing == 0) {
        sizes.push_back(size - head);
    } else {
        if (!lace_sizes(std::span<const uint8_t>(block_.data(), got), size, lacing, pos, sizes)) {
            if (!warned_lacing_) {
                warned_lacing_ = true;
                warn("block at offset " + std::to_string(block_offset_) +
                     " has lace sizes that do not fit it; its frames are passed over");
            }
            skipped_ += got;
            return;
        }
    }
    // The block's time: the cluster's plus its own signed 16-bit offset;
    // laced frames follow each other by the track's default duration.
    std::optional<int64_t> pts, duration;
    if (cluster_time_ && *cluster_time_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
        const int16_t relative = static_cast<int16_t>((block_[track.length] << 8) | block_[track.length + 1]);
        pts = nanoseconds(static_cast<int64_t>(*cluster_time_) + relative);
    }
    if (default_duration_ != 0 && default_duration_ <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        duration = static_cast<int64_t>(default_duration_);
    }
    if (sizes.size() == 1 && group_end_ != 0) {
        // A BlockGroup's BlockDuration may follow its Block: look ahead in
        // the group without reading on.
        const uint64_t here = in_.position();
        if (group_end_ > here) {
            const size_t n = in_.fill(static_cast<size_t>(std::min<uint64_t>(group_end_ - here, byte_input::max_lookahead)));
            const auto rest = std::span<const uint8_t>(in_.peek(), static_cast<size_t>(std::min<uint64_t>(n, group_end_ - here)));
            for (const ebml_element& e : elements_in(rest)) {
                if (e.id == id_block_duration && e.payload.size() <= 8) {
                    const uint64_t units = ebml_uint(e.payload);
                    if (units <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                        duration = nanoseconds(static_cast<int64_t>(units));
                    }
                }
            }
        }
    }
    int64_t lace = 0;
    for (const uint64_t s : sizes) {
        const int64_t number = lace++;
        if (s == 0) continue;
        if (pos >= got) break;  // the input ended before this frame
        std::optional<int64_t> at;
        if (pts && (number == 0 || duration)) {
            int64_t offset = 0, sum = 0;
            if (!__builtin_mul_overflow(number, number == 0 ? 0 : *duration, &offset) &&
                !__builtin_add_overflow(*pts, offset, &sum)) {
                at = sum;
            }
        }
        pieces_.push_back({pos, static_cast<size_t>(std::min<uint64_t>(s, got - pos)), s, at, duration});
        pos += static_cast<size_t>(std::min<uint64_t>(s, got - pos));
    }
    if (got < size) {
        warn("input ends inside the block of frame " + std::to_string(index + pieces_.size() - 1) +
             " at offset " + std::to_string(block_offset_));
    }
}

// For seek_to(): passes over a video block whose frames all come before
// pass_until_, counting them as read_block() would, without reading its
// payload. False (nothing consumed) where only reading the block tells:
// another track's, the frame sought, a block the input cuts short, lace
// sizes beyond the look-ahead or that do not fit; read_block() takes those.
bool matroska_reader::pass_block(uint64_t size) {
    const auto total = in_.size();
    if (!total || size > limit_ || size > *total || in_.position() > *total - size) return false;
    // The block header first; a lace header's sizes may need more.
    size_t n = static_cast<size_t>(std::min<uint64_t>(in_.fill(16), size));
    const vint track = read_vint(in_.peek(), n, false);
    const size_t head = track.length + 3;
    if (track.length == 0 || track.value != track_ || size <= head || n < head) return false;
    const int lacing = (in_.peek()[head - 1] >> 1) & 3;
    uint64_t count = 1;
    if (lacing != 0) {
        size_t pos = head;
        if (!lace_sizes(std::span<const uint8_t>(in_.peek(), n), size, lacing, pos, lace_sizes_)) {
            const size_t more = static_cast<size_t>(std::min<uint64_t>(in_.fill(byte_input::max_lookahead), size));
            if (more == n) return false;
            n = more;
            pos = head;
            if (!lace_sizes(std::span<const uint8_t>(in_.peek(), n), size, lacing, pos, lace_sizes_)) return false;
        }
        // Empty laced frames are no frames (read_block() drops them).
        count = static_cast<uint64_t>(std::count_if(lace_sizes_.begin(), lace_sizes_.end(),
                                                    [](uint64_t s) { return s != 0; }));
    }
    if (count > pass_until_ - frames_) return false;
    frames_ += count;
    in_.skip(size);
    return true;
}

// Reads on until a frame of the block last read is there to deliver; false
// at the end of the input.
bool matroska_reader::advance() {
    for (;;) {
        if (piece_ < pieces_.size()) return true;
        const uint64_t pos = in_.position();
        if (group_end_ != 0 && pos >= group_end_) group_end_ = 0;
        if (cluster_end_ != 0 && cluster_end_ != unbounded && pos >= cluster_end_) cluster_end_ = group_end_ = 0;
        if (pos >= segment_end_) return false;
        header h;
        if (!peek_header(h)) {
            if (in_.fill(1) == 0) return false;
            if (!resync()) return false;
            continue;
        }
        if (cluster_end_ == unbounded && group_end_ == 0 && is_top_level(h.id)) cluster_end_ = 0;
        const bool known = h.size != ebml_unknown;
        if (cluster_end_ != 0) {
            if (!known) {
                if (!resync()) return false;
                continue;
            }
            in_.consume(h.length);
            if (h.id == id_simple_block || (h.id == id_block && group_end_ != 0)) {
                if (frames_ < pass_until_ && pass_block(h.size)) continue;
                read_block(h.size);
            } else if (h.id == id_timecode && group_end_ == 0) {
                cluster_time_ = element_uint(h.size);
            } else if (h.id == id_block_group && group_end_ == 0) {
                group_end_ = pos + h.length + h.size;
            } else {
                in_.skip(h.size);
            }
            continue;
        }
        in_.consume(h.length);
        if (h.id == id_cluster) {
            cluster_end_ = known ? pos + h.length + h.size : unbounded;
            cluster_time_.reset();
            continue;
        }
        // Another segment (streams that were joined) or an element of
        // unknown size that cannot be passed over: the end.
        if (h.id == ebml_magic || h.id == id_segment || !known) return false;
        in_.skip(h.size);
    }
}

bool matroska_reader::next(frame_packet& out) {
    out.data.clear();
    out.truncated = out.repeat = false;
    out.problem.clear();
    if (ended_ || !advance()) {
        ended_ = true;
        return false;
    }
    const piece& p = pieces_[piece_++];
    ++frames_;
    out.offset = block_offset_ + p.start;
    out.declared = p.declared;
    out.problem = block_problem_;
    out.data.assign(block_.begin() + static_cast<ptrdiff_t>(p.start),
                    block_.begin() + static_cast<ptrdiff_t>(p.start + p.size));
    out.truncated = block_problem_.empty() && p.size < p.declared;
    out.pts = p.pts;
    out.duration = p.duration;
    return true;
}

uint64_t matroska_reader::seek_to(uint64_t index) {
    if (frames_ != 0 || piece_ < pieces_.size()) return frames_;
    pass_until_ = index;
    // advance() passes whole blocks up to `index` and reads the block that
    // holds it; that block's earlier frames are dropped here.
    while (frames_ < index) {
        if (!advance()) {
            ended_ = true;
            break;
        }
        if (frames_ == index) break;
        ++piece_;
        ++frames_;
    }
    pass_until_ = 0;
    return frames_;
}

}  // namespace

int probe_matroska(std::span<const uint8_t> head) {
    return head.size() >= 4 && be32(head.data()) == ebml_magic ? probe_certain : 0;
}

}  // namespace input

std::unique_ptr<frame_reader> open_matroska(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<input::matroska_reader>(in, frame_limit);
}

}  // namespace mjtool
