// SPDX-License-Identifier: BSD-2-Clause
// QuickTime and MP4: the Motion-JPEG video track's samples, located by its
// sample table (stsz/stz2 sizes, stco/co64 chunk offsets, stsc samples per
// chunk) or, in a fragmented file, by the track runs of each movie fragment.
// Every sample is one whole JPEG frame; nothing outside the track's samples
// is read as a frame (audio, cover art, other tracks).
//
// Work and memory are bounded by the input: the tables are walked in place
// in the copied header (no array sized by a count field), samples must move
// forward through the file without overlapping, and the walk ends at the
// first sample that starts past the end of the input.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "input/common.h"

namespace mjtool {
namespace input {

namespace {

// Boxes nest deeper than this only in hostile files.
constexpr int max_nesting = 12;

constexpr uint32_t box(const char (&s)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

std::string box_text(uint32_t type) {
    const uint8_t raw[4] = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                            static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    return printable(raw);
}

// One box inside a memory block.
struct box_view {
    uint32_t type = 0;
    std::span<const uint8_t> payload;
};

// Splits `data` into boxes; a box that claims more than is left is cut.
std::vector<box_view> boxes_in(std::span<const uint8_t> data) {
    std::vector<box_view> out;
    size_t pos = 0;
    while (data.size() - pos >= 8 && out.size() < 4096) {
        uint64_t size = be32(&data[pos]);
        const uint32_t type = be32(&data[pos + 4]);
        size_t header = 8;
        if (size == 1) {
            if (data.size() - pos < 16) break;
            size = be64(&data[pos + 8]);
            header = 16;
        } else if (size == 0) {
            size = data.size() - pos;
        }
        if (size < header) break;
        size = std::min<uint64_t>(size, data.size() - pos);
        out.push_back({type, data.subspan(pos + header, static_cast<size_t>(size) - header)});
        pos += static_cast<size_t>(size);
    }
    return out;
}

// A full box's table: entries of `width` bytes after version/flags, the
// count and `skip` more bytes; the count is cut to the entries present.
struct table_view {
    std::span<const uint8_t> entries;
    uint64_t count = 0;
};
table_view table_of(std::span<const uint8_t> p, size_t count_at, size_t width) {
    table_view t;
    if (p.size() < count_at + 4 || width == 0) return t;
    const uint64_t present = (p.size() - count_at - 4) / width;
    t.count = std::min<uint64_t>(be32(&p[count_at]), present);
    t.entries = p.subspan(count_at + 4, static_cast<size_t>(t.count * width));
    return t;
}

struct mp4_track {
    uint32_t id = 0;
    bool enabled = true;
    uint32_t handler = 0;
    uint32_t timescale = 0;
    uint32_t codec = 0;    // sample entry type
    int object_type = -1;  // esds objectTypeIndication of an mp4v entry
    uint32_t width = 0, height = 0;
    uint64_t samples = 0, duration = 0;  // from stts
    uint32_t first_delta = 0;
    bool constant_rate = true;
    // Sample table.
    uint32_t uniform_size = 0;  // stsz sample_size; 0: the table gives sizes
    uint64_t size_count = 0;
    std::span<const uint8_t> sizes;
    int size_bits = 32;  // stz2: 4, 8 or 16
    table_view chunk_offsets;
    bool offsets64 = false;
    table_view sample_to_chunk;
    // Movie fragments may follow (mvex), with defaults from trex.
    bool fragments = false;
    uint32_t trex_duration = 0, trex_size = 0;
};

// objectTypeIndication of an esds box (ES_Descriptor, then DecoderConfig).
int esds_object_type(std::span<const uint8_t> p) {
    size_t pos = 4;  // version and flags
    auto descriptor = [&](uint8_t want) -> bool {
        if (pos >= p.size() || p[pos] != want) return false;
        ++pos;
        for (int i = 0; i < 4 && pos < p.size(); ++i) {  // size: up to 4 bytes of 7 bits
            if ((p[pos++] & 0x80) == 0) break;
        }
        return pos <= p.size();
    };
    if (!descriptor(0x03) || pos + 3 > p.size()) return -1;
    const uint8_t flags = p[pos + 2];
    pos += 3;                    // ES_ID, flags
    if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
    if (flags & 0x40) {          // URL
        if (pos >= p.size()) return -1;
        pos += 1 + p[pos];
    }
    if (flags & 0x20) pos += 2;  // OCR_ES_Id
    if (!descriptor(0x04) || pos >= p.size()) return -1;
    return p[pos];
}

void parse_stbl(std::span<const uint8_t> data, mp4_track& t) {
    for (const box_view& b : boxes_in(data)) {
        const auto p = b.payload;
        switch (b.type) {
            case box("stsd"):
                if (p.size() >= 16 && t.codec == 0) {
                    // The first sample entry: size, format, then a visual entry's fields.
                    const uint64_t entry_size = be32(&p[8]);
                    t.codec = be32(&p[12]);
                    const auto entry = p.subspan(
                        8, static_cast<size_t>(std::min<uint64_t>(entry_size, p.size() - 8)));
                    if (entry.size() >= 36) {
                        t.width = be16u(&entry[32]);
                        t.height = be16u(&entry[34]);
                    }
                    if (entry.size() > 86) {
                        for (const box_view& c : boxes_in(entry.subspan(86))) {
                            if (c.type == box("esds")) t.object_type = esds_object_type(c.payload);
                        }
                    }
                }
                break;
            case box("stts"): {
                const table_view tv = table_of(p, 4, 8);
                for (uint64_t i = 0; i < tv.count; ++i) {
                    const uint32_t count = be32(&tv.entries[8 * i]), delta = be32(&tv.entries[8 * i + 4]);
                    if (count == 0) continue;
                    if (t.samples == 0) t.first_delta = delta;
                    // A last sample of another length is common (the clip's end).
                    if (delta != t.first_delta && !(i + 1 == tv.count && count == 1)) t.constant_rate = false;
                    t.samples += count;
                    t.duration += static_cast<uint64_t>(count) * delta;
                }
                break;
            }
            case box("stsz"):
                if (p.size() >= 12) {
                    t.uniform_size = be32(&p[4]);
                    t.size_bits = 32;
                    if (t.uniform_size != 0) {
                        t.size_count = be32(&p[8]);
                    } else {
                        const table_view tv = table_of(p, 8, 4);
                        t.sizes = tv.entries;
                        t.size_count = tv.count;
                    }
                }
                break;
            case box("stz2"):
                if (p.size() >= 12 && (p[7] == 4 || p[7] == 8 || p[7] == 16)) {
                    t.uniform_size = 0;
                    t.size_bits = p[7];
                    const uint64_t present = (p.size() - 12) * 8 / static_cast<uint64_t>(t.size_bits);
                    t.size_count = std::min<uint64_t>(be32(&p[8]), present);
                    t.sizes = p.subspan(12);
                }
                break;
            case box("stco"):
                t.chunk_offsets = table_of(p, 4, 4);
                t.offsets64 = false;
                break;
            case box("co64"):
                t.chunk_offsets = table_of(p, 4, 8);
                t.offsets64 = true;
                break;
            case box("stsc"):
                t.sample_to_chunk = table_of(p, 4, 12);
                break;
            default:
                break;
        }
    }
}

void parse_trak(std::span<const uint8_t> data, mp4_track& t, int depth) {
    if (depth > max_nesting) return;
    for (const box_view& b : boxes_in(data)) {
        const auto p = b.payload;
        switch (b.type) {
            case box("mdia"): case box("minf"):
                parse_trak(p, t, depth + 1);
                break;
            case box("stbl"):
                parse_stbl(p, t);
                break;
            case box("tkhd"):
                if (p.size() >= 4) t.enabled = (p[3] & 1) != 0;
                if (!p.empty() && p[0] == 1 && p.size() >= 24) {
                    t.id = be32(&p[20]);
                } else if (p.size() >= 16) {
                    t.id = be32(&p[12]);
                }
                break;
            case box("hdlr"):
                // The media's handler comes first; QuickTime's minf has a
                // data handler of its own after it.
                if (p.size() >= 12 && t.handler == 0) t.handler = be32(&p[8]);
                break;
            case box("mdhd"):
                if (!p.empty() && p[0] == 1 && p.size() >= 24) {
                    t.timescale = be32(&p[20]);
                } else if (p.size() >= 16) {
                    t.timescale = be32(&p[12]);
                }
                break;
            default:
                break;
        }
    }
}

bool is_jpeg_track(const mp4_track& t) {
    // Not mjpb: Motion-JPEG format B frames carry no JPEG markers.
    return t.codec == box("jpeg") || t.codec == box("mjpa") || t.codec == box("AVDJ") || t.codec == box("dmb1") || t.codec == box("MJPG") ||
           (t.codec == box("mp4v") && t.object_type == 0x6C);
}

// Cover art stored as a track: one sample, and the track disabled so that
// players do not show it as video.
bool is_cover(const mp4_track& t) { return !t.enabled && t.size_count == 1; }

std::string codec_name(const mp4_track& t) {
    std::string name = box_text(t.codec);
    if (t.codec == box("mjpb")) name += " (Motion-JPEG format B, without JPEG markers)";
    if (t.codec == box("mp4v") && t.object_type >= 0) {
        char ot[16];
        std::snprintf(ot, sizeof ot, "0x%02X", t.object_type);
        name += std::string(" (object type ") + ot + ")";
    }
    return name;
}

// The Motion-JPEG track of a moov box: the first one that is not cover art,
// else the first cover. Throws input_error when there is none.
mp4_track pick_track(std::span<const uint8_t> moov, const std::string& format) {
    std::vector<mp4_track> jpeg;
    std::string other;
    struct trex {
        uint32_t track, duration, size;
    };
    std::vector<trex> defaults;
    bool video = false, has_fragments = false;
    for (const box_view& b : boxes_in(moov)) {
        if (b.type == box("mvex")) {
            has_fragments = true;
            for (const box_view& x : boxes_in(b.payload)) {
                if (x.type == box("trex") && x.payload.size() >= 24) {
                    defaults.push_back({be32(&x.payload[4]), be32(&x.payload[12]), be32(&x.payload[16])});
                }
            }
        }
        if (b.type != box("trak")) continue;
        mp4_track t;
        parse_trak(b.payload, t, 0);
        if (t.handler != box("vide")) continue;
        video = true;
        if (is_jpeg_track(t)) {
            jpeg.push_back(t);
        } else if (other.empty()) {
            other = codec_name(t);
        }
    }
    if (jpeg.empty()) {
        if (!video) throw input_error(format + " file without a video track");
        throw input_error("video is " + other + ", not Motion-JPEG");
    }
    const auto pick = std::find_if(jpeg.begin(), jpeg.end(), [](const mp4_track& t) { return !is_cover(t); });
    mp4_track t = pick != jpeg.end() ? *pick : jpeg.front();
    t.fragments = has_fragments;
    for (const auto& d : defaults) {
        if (d.track == t.id) {
            t.trex_duration = d.duration;
            t.trex_size = d.size;
        }
    }
    return t;
}

// A walk over the samples of a sample table, in decode order.
struct sample_cursor {
    const mp4_track* t = nullptr;
    uint64_t sample = 0;         // next sample number
    uint64_t chunk = 0;          // next chunk (0-based)
    uint64_t left_in_chunk = 0;  // samples of the current chunk still to come
    uint64_t at = 0;             // offset of the next sample in its chunk
    uint64_t stsc_entry = 0;

    uint64_t size_of(uint64_t i) const {
        if (t->uniform_size != 0) return t->uniform_size;
        switch (t->size_bits) {
            case 4: {
                const uint8_t b = t->sizes[static_cast<size_t>(i / 2)];
                return i % 2 == 0 ? b >> 4 : b & 0x0F;
            }
            case 8: return t->sizes[static_cast<size_t>(i)];
            case 16: return be16u(&t->sizes[static_cast<size_t>(2 * i)]);
            default: return be32(&t->sizes[static_cast<size_t>(4 * i)]);
        }
    }
    uint64_t chunk_offset(uint64_t c) const {
        const auto& e = t->chunk_offsets.entries;
        return t->offsets64 ? be64(&e[static_cast<size_t>(8 * c)]) : be32(&e[static_cast<size_t>(4 * c)]);
    }
    // stsc entries apply from their first chunk (1-based) to the next
    // entry's; entries that do not move forward are ignored.
    uint64_t samples_per_chunk(uint64_t c) {
        const auto& s = t->sample_to_chunk;
        auto first = [&](uint64_t i) -> uint64_t { return be32(&s.entries[static_cast<size_t>(12 * i)]); };
        while (stsc_entry + 1 < s.count && first(stsc_entry + 1) <= c + 1) {
            if (first(stsc_entry + 1) <= first(stsc_entry)) {
                // Out of order: the rest of the table is unusable.
                return be32(&s.entries[static_cast<size_t>(12 * stsc_entry + 4)]);
            }
            ++stsc_entry;
        }
        if (s.count == 0 || first(stsc_entry) > c + 1) return 0;
        return be32(&s.entries[static_cast<size_t>(12 * stsc_entry + 4)]);
    }
    // Next sample; false when the table ends. Iterations are bounded by the
    // chunk count plus the samples returned.
    bool next(uint64_t& offset, uint64_t& size) {
        while (sample < t->size_count) {
            if (left_in_chunk == 0) {
                if (chunk >= t->chunk_offsets.count) return false;
                left_in_chunk = samples_per_chunk(chunk);
                at = chunk_offset(chunk);
                ++chunk;
                continue;
            }
            offset = at;
            size = size_of(sample);
            at += size;
            --left_in_chunk;
            ++sample;
            return true;
        }
        return false;
    }
    // Passes over what is left of the current chunk.
    void drop_chunk() {
        sample += std::min(left_in_chunk, t->size_count - sample);
        left_in_chunk = 0;
    }
};

// The runs of one movie fragment that belong to the track, in order.
struct track_run {
    std::span<const uint8_t> entries;
    uint64_t count = 0;
    uint32_t flags = 0;
    size_t entry_bytes = 0;
    uint64_t data_offset = 0;  // absolute input offset of the first sample
    uint32_t default_size = 0, default_duration = 0;
};

constexpr uint32_t trun_data_offset = 0x1, trun_first_flags = 0x4, trun_duration = 0x100,
                   trun_size = 0x200, trun_flags = 0x400, trun_cto = 0x800;
constexpr uint32_t tfhd_base_offset = 0x1, tfhd_description = 0x2, tfhd_duration = 0x8,
                   tfhd_size = 0x10, tfhd_flags = 0x20, tfhd_base_is_moof = 0x20000;

// Reads the track's runs out of a moof box that starts at `moof_start`.
std::vector<track_run> parse_moof(std::span<const uint8_t> moof, uint64_t moof_start, const mp4_track& t) {
    std::vector<track_run> runs;
    uint64_t previous_end = moof_start;  // where the previous traf's data ended
    for (const box_view& traf : boxes_in(moof)) {
        if (traf.type != box("traf")) continue;
        uint32_t track = 0, default_size = t.trex_size, default_duration = t.trex_duration;
        uint32_t tf = 0;
        uint64_t base = previous_end;
        bool ours = false, first_run = true;
        for (const box_view& b : boxes_in(traf.payload)) {
            const auto p = b.payload;
            if (b.type == box("tfhd") && p.size() >= 8) {
                tf = (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
                track = be32(&p[4]);
                ours = track == t.id;
                size_t at = 8;
                auto field = [&](uint32_t flag, size_t bytes) -> std::optional<uint64_t> {
                    if (!(tf & flag)) return std::nullopt;
                    if (p.size() < at + bytes) {
                        at = p.size();
                        return std::nullopt;
                    }
                    const uint64_t v = bytes == 8 ? be64(&p[at]) : be32(&p[at]);
                    at += bytes;
                    return v;
                };
                if (auto v = field(tfhd_base_offset, 8)) base = *v;
                else if (tf & tfhd_base_is_moof) base = moof_start;
                field(tfhd_description, 4);
                if (auto v = field(tfhd_duration, 4)) default_duration = static_cast<uint32_t>(*v);
                if (auto v = field(tfhd_size, 4)) default_size = static_cast<uint32_t>(*v);
                field(tfhd_flags, 4);
            } else if (b.type == box("trun") && p.size() >= 8) {
                track_run r;
                r.flags = (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
                size_t at = 8;
                int64_t rel = 0;
                bool explicit_offset = false;
                if (r.flags & trun_data_offset) {
                    if (p.size() < at + 4) continue;
                    rel = static_cast<int32_t>(be32(&p[at]));
                    explicit_offset = true;
                    at += 4;
                }
                if (r.flags & trun_first_flags) at += 4;
                if (p.size() < at) continue;
                for (uint32_t f : {trun_duration, trun_size, trun_flags, trun_cto}) {
                    if (r.flags & f) r.entry_bytes += 4;
                }
                const uint64_t claimed = be32(&p[4]);
                r.count = r.entry_bytes ? std::min<uint64_t>(claimed, (p.size() - at) / r.entry_bytes) : claimed;
                r.entries = p.subspan(at);
                r.default_size = default_size;
                r.default_duration = default_duration;
                if (explicit_offset) {
                    r.data_offset = rel < 0 && static_cast<uint64_t>(-rel) > base ? 0 : base + static_cast<uint64_t>(rel);
                } else {
                    r.data_offset = first_run ? base : previous_end;
                }
                first_run = false;
                // Where this run's data ends, for a following run without an offset.
                uint64_t end = r.data_offset;
                if (r.flags & trun_size) {
                    size_t size_at = (r.flags & trun_duration) ? 4 : 0;
                    for (uint64_t i = 0; i < r.count; ++i) {
                        end += be32(&r.entries[static_cast<size_t>(i * r.entry_bytes + size_at)]);
                    }
                } else {
                    end += r.count * static_cast<uint64_t>(default_size);
                }
                previous_end = end;
                if (ours && r.count > 0) runs.push_back(r);
            }
        }
    }
    return runs;
}

class mp4_reader final : public frame_reader {
public:
    mp4_reader(byte_input& in, uint64_t limit);
    bool next(frame_packet& out) override;

private:
    bool next_sample(uint64_t& offset, uint64_t& size);
    bool next_fragment();
    void fragment_rate();
    bool read_box_header(uint64_t& size, uint32_t& type, size_t& header);
    bool read_header_box(uint64_t payload, std::vector<uint8_t>& out, const char* what);

    byte_input& in_;
    uint64_t limit_;
    std::vector<uint8_t> moov_;  // the tables are views into it
    mp4_track track_;
    sample_cursor cursor_;
    bool fragmented_ = false;  // reading movie fragments now
    // Fragments: the current moof, its runs, and the walk over them.
    std::vector<uint8_t> moof_;
    std::vector<track_run> runs_;
    size_t run_ = 0;
    uint64_t run_sample_ = 0, run_at_ = 0;
    uint64_t next_box_ = 0;     // input offset of the next top-level box
    uint64_t frames_ = 0;
    uint64_t previous_end_ = 0; // samples move forward and never overlap
    bool warned_overlap_ = false;
    uint64_t empty_ = 0;
};

bool mp4_reader::read_box_header(uint64_t& size, uint32_t& type, size_t& header) {
    const size_t n = in_.fill(16);
    if (n < 8) return false;
    const uint8_t* p = in_.peek();
    size = be32(p);
    type = be32(p + 4);
    header = 8;
    if (size == 1) {
        if (n < 16) return false;
        size = be64(p + 8);
        header = 16;
    }
    if (size == 0) size = unbounded;  // to the end of the input
    return size >= header;
}

// The payload of the box whose header was just consumed, into memory.
bool mp4_reader::read_header_box(uint64_t payload, std::vector<uint8_t>& out, const char* what) {
    out.clear();
    if (payload > max_header_bytes) {
        throw input_error(std::string("the ") + what + " box of " + std::to_string(payload) +
                          " bytes exceeds the limit of " + std::to_string(max_header_bytes) + " bytes");
    }
    return in_.append_to(out, payload) == payload;
}

mp4_reader::mp4_reader(byte_input& in, uint64_t limit) : in_(in), limit_(limit) {
    info_.format = "MP4";
    bool moov_seen = false;
    bool need_moov_after_mdat = false;
    uint64_t mdat_at = 0, mdat_size = 0;
    // Top-level boxes in order, up to the media data or the first fragment.
    for (int boxes = 0; boxes < 4096; ++boxes) {
        uint64_t size = 0;
        uint32_t type = 0;
        size_t header = 0;
        const uint64_t start = in_.position();
        if (!read_box_header(size, type, header)) break;
        if (boxes == 0 && type == box("moov")) info_.format = "QuickTime";
        if (type == box("ftyp") && size >= 12 && in_.fill(12) >= 12 && be32(in_.peek() + 8) == box("qt  ")) {
            info_.format = "QuickTime";
        }
        if (type == box("moov") && size != unbounded) {
            in_.consume(header);
            if (!read_header_box(size - header, moov_, "movie header (moov)")) {
                throw input_error("the input ends inside the movie header (moov)");
            }
            moov_seen = true;
            continue;
        }
        if (type == box("mdat") || type == box("moof")) {
            if (!moov_seen) {
                need_moov_after_mdat = type == box("mdat");
                mdat_at = start;
                mdat_size = size;
            }
            fragmented_ = type == box("moof");
            next_box_ = fragmented_ || size == unbounded ? start : start + size;
            break;
        }
        if (size == unbounded) break;
        if (in_.skip(size) < size) break;
    }
    if (need_moov_after_mdat && mdat_size != unbounded) {
        // moov after the media data (FFmpeg's default): read it where the
        // input allows it. On a pipe every frame lies before the table that
        // locates it, so reading it would mean holding the whole media in
        // memory before the first frame could go out; such a file is
        // refused with the way out instead of being guessed at.
        uint64_t at = mdat_at + mdat_size;
        for (int more = 0; more < 64 && !moov_seen; ++more) {
            uint8_t h[16];
            const auto got = in_.read_at(at, h, sizeof h);
            if (!got) {
                throw input_error(info_.format + " file whose movie header (moov) follows the media "
                                  "data: a pipe cannot go back to the frames; read the file directly");
            }
            if (*got < 8) break;
            uint64_t bsize = be32(h);
            size_t bheader = 8;
            if (bsize == 1 && *got == 16) {
                bsize = be64(h + 8);
                bheader = 16;
            }
            if (bsize < bheader) break;
            if (be32(h + 4) == box("moov")) {
                const uint64_t payload = bsize - bheader;
                if (payload > max_header_bytes) {
                    throw input_error("the movie header (moov) of " + std::to_string(payload) +
                                      " bytes exceeds the limit of " + std::to_string(max_header_bytes) + " bytes");
                }
                if (!read_span(in_, at + bheader, payload, moov_) || moov_.size() != payload) {
                    throw input_error("the input ends inside the movie header (moov)");
                }
                moov_seen = true;
                break;
            }
            if (at > unbounded - bsize) break;
            at += bsize;
        }
    }
    if (!moov_seen) {
        throw input_error(info_.format + " file without a movie header (moov): its frames cannot be "
                          "located (an unfinished recording?)");
    }
    track_ = pick_track(moov_, info_.format);
    info_.codec = codec_name(track_);
    if (track_.width > 0 && track_.height > 0) {
        info_.width = static_cast<int32_t>(track_.width);
        info_.height = static_cast<int32_t>(track_.height);
    }
    info_.frame_count = track_.fragments ? 0 : std::min(track_.samples, track_.size_count);
    if (track_.constant_rate && track_.samples > 0) {
        set_rate(info_, track_.timescale, track_.first_delta);
    } else if (track_.samples > 0 && track_.duration > 0 && track_.timescale > 0) {
        // Variable timing: the mean rate, which YUV4MPEG2 can carry.
        set_rate(info_, static_cast<uint64_t>(track_.timescale) * track_.samples, track_.duration);
    }
    cursor_.t = &track_;
    if (fragmented_ && info_.fps_den == 0) fragment_rate();
    if (info_.fps_den == 0) {
        warn("the video track gives no frame rate (its samples have no duration), so the frame rate is unknown");
    }
}

// The rate of a fragmented file: the most common sample duration of the
// first fragments (a muxer may give the first sample another length). With
// random access the first 32 fragments are looked at in place; a pipe gives
// only the first, which has to be read now, before the first frame.
void mp4_reader::fragment_rate() {
    std::vector<std::pair<uint32_t, uint64_t>> seen;  // duration, samples
    auto count = [&](const std::vector<track_run>& runs) {
        for (const track_run& r : runs) {
            for (uint64_t i = 0; i < r.count && i < 64; ++i) {
                const uint32_t d = (r.flags & trun_duration) ? be32(&r.entries[static_cast<size_t>(i * r.entry_bytes)])
                                                             : r.default_duration;
                auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == d; });
                if (it == seen.end()) seen.push_back({d, 1});
                else ++it->second;
            }
        }
    };
    if (in_.size()) {
        std::vector<uint8_t> moof;
        uint64_t at = next_box_;
        for (int boxes = 0, fragments = 0; boxes < 256 && fragments < 32; ++boxes) {
            uint8_t h[16];
            const auto got = in_.read_at(at, h, sizeof h);
            if (!got || *got < 8) break;
            uint64_t size = be32(h);
            size_t header = 8;
            if (size == 1 && *got == 16) {
                size = be64(h + 8);
                header = 16;
            }
            if (size < header || at > unbounded - size) break;
            if (size > *in_.size() - std::min(at, *in_.size())) break;  // cut: no allocation past the end
            if (be32(h + 4) == box("moof") && size - header <= (1u << 20)) {
                moof.resize(static_cast<size_t>(size - header));
                if (in_.read_at(at + header, moof.data(), moof.size()) != moof.size()) break;
                count(parse_moof(moof, at, track_));
                ++fragments;
            }
            at += size;
        }
    } else if (next_fragment()) {
        count(runs_);
    }
    const auto best = std::max_element(seen.begin(), seen.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best != seen.end()) set_rate(info_, track_.timescale, best->first);
}

// Reads top-level boxes from next_box_ up to the next moof and takes its
// runs; false at the end of the input.
bool mp4_reader::next_fragment() {
    runs_.clear();
    run_ = 0;
    run_sample_ = 0;
    for (;;) {
        const uint64_t here = in_.position();
        if (next_box_ > here && in_.skip(next_box_ - here) < next_box_ - here) return false;
        if (next_box_ < here) {
            // Samples were read past the box that should come next.
            return false;
        }
        uint64_t size = 0;
        uint32_t type = 0;
        size_t header = 0;
        const uint64_t start = in_.position();
        if (!read_box_header(size, type, header)) return false;
        if (type == box("moof") && size != unbounded) {
            in_.consume(header);
            if (!read_header_box(size - header, moof_, "movie fragment (moof)")) {
                warn("input ends inside the movie fragment (moof) at offset " + std::to_string(start));
                return false;
            }
            next_box_ = start + size;
            runs_ = parse_moof(moof_, start, track_);
            if (runs_.empty()) continue;
            run_at_ = runs_[0].data_offset;
            // The samples lie in the media data that follows: enter it, so
            // that the walk goes on from its end.
            if (read_box_header(size, type, header) && type == box("mdat")) {
                in_.consume(header);
                next_box_ = size == unbounded ? unbounded : next_box_ + size;
            }
            return true;
        }
        if (size == unbounded || start > unbounded - size) return false;
        next_box_ = start + size;
    }
}

bool mp4_reader::next_sample(uint64_t& offset, uint64_t& size) {
    if (!fragmented_) {
        if (cursor_.next(offset, size)) return true;
        // The fragments that follow the samples of the movie header.
        if (!track_.fragments) return false;
        fragmented_ = true;
    }
    for (;;) {
        if (run_ < runs_.size()) {
            const track_run& r = runs_[run_];
            if (run_sample_ < r.count) {
                size = r.default_size;
                if (r.flags & trun_size) {
                    const size_t at = static_cast<size_t>(run_sample_ * r.entry_bytes) +
                                      ((r.flags & trun_duration) ? 4 : 0);
                    size = be32(&r.entries[at]);
                } else if (size == 0) {
                    // Every sample of the run is empty: nothing to read.
                    run_sample_ = r.count;
                    continue;
                }
                offset = run_at_;
                run_at_ += size;
                ++run_sample_;
                return true;
            }
            ++run_;
            run_sample_ = 0;
            if (run_ < runs_.size()) run_at_ = runs_[run_].data_offset;
            continue;
        }
        if (!next_fragment()) return false;
    }
}

bool mp4_reader::next(frame_packet& out) {
    out.data.clear();
    out.truncated = out.repeat = false;
    out.problem.clear();
    for (;;) {
        uint64_t offset = 0, size = 0;
        if (!next_sample(offset, size)) return false;
        const uint64_t index = frames_;
        if (size == 0) {
            ++empty_;
            if (empty_ == 1) warn("empty samples in the video track are passed over");
            continue;
        }
        if (offset < previous_end_) {
            // Samples of one track never share bytes in a file a muxer wrote;
            // reading them again would let a small table cost any amount.
            if (!warned_overlap_) {
                warned_overlap_ = true;
                warn("sample " + std::to_string(index) + " at offset " + std::to_string(offset) +
                     " overlaps the samples before it; the rest of its chunk is passed over");
            }
            if (!fragmented_) cursor_.drop_chunk();
            else if (run_ < runs_.size()) run_sample_ = runs_[run_].count;
            continue;
        }
        if (const auto total = in_.size(); total && offset >= *total) {
            warn("the input ends before sample " + std::to_string(index) + " (offset " +
                 std::to_string(offset) + ")");
            return false;
        }
        previous_end_ = offset + size;
        ++frames_;
        out.offset = offset;
        out.declared = size;
        if (size > limit_) {
            out.problem = "sample of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                          std::to_string(limit_) + " bytes";
            return true;
        }
        const auto got = read_span(in_, offset, size, out.data);
        if (!got) {
            out.problem = "sample lies behind the reading position, which a pipe cannot go back "
                          "to; read the file directly";
            return true;
        }
        if (*got == 0) {
            warn("the input ends before sample " + std::to_string(index) + " (offset " +
                 std::to_string(offset) + ")");
            return false;
        }
        if (*got < size) {
            out.truncated = true;
            warn("frame " + std::to_string(index) + " at offset " + std::to_string(offset) + " has " +
                 std::to_string(*got) + " of its " + std::to_string(size) + " bytes");
        }
        return true;
    }
}

}  // namespace

bool is_top_level_box(uint32_t type) {
    switch (type) {
        case box("ftyp"): case box("moov"): case box("mdat"): case box("wide"):
        case box("free"): case box("skip"): case box("pnot"): case box("uuid"):
        case box("styp"):
            return true;
        default:
            return false;
    }
}

int probe_mp4(std::span<const uint8_t> head) {
    // A box header: size, then a type that starts QuickTime and MP4 files.
    // A frame whose bytes happen to read so is the stream reader's, which
    // scores its SOI higher.
    return head.size() >= 8 && is_top_level_box(be32(head.data() + 4)) ? probe_likely : 0;
}

}  // namespace input

std::unique_ptr<frame_reader> open_mp4(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<input::mp4_reader>(in, frame_limit);
}

}  // namespace mjtool
