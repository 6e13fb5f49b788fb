// SPDX-License-Identifier: BSD-2-Clause
// The box parsing behind the QuickTime/MP4 reader (mp4.cpp).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "input/mp4_boxes.h"

namespace mjtool::input {

namespace {

// Boxes nest deeper than this only in hostile files.
constexpr int max_nesting = 12;

// Unpacks the type most significant byte first, the order in which box() packs it, so the text
// reads as the four characters do in the file.
std::string box_text(uint32_t type) {
    const uint8_t raw[4] = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                            static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    return printable(raw);
}

// Splits `data` into boxes; a box that claims more than is left is cut.
std::vector<box_view> boxes_in(std::span<const uint8_t> data) {
    // pos never passes data.size(), because each size is cut to what is left before it is added;
    // the subtraction in the loop condition therefore cannot wrap. The list ends at 4096 boxes,
    // however many more the data holds.
    std::vector<box_view> out;
    size_t pos = 0;
    while (data.size() - pos >= 8 && out.size() < 4096) {
        uint64_t size = be32(&data[pos]);
        const uint32_t type = be32(&data[pos + 4]);
        size_t header = 8;
        // A size of 1 means the real size is a 64-bit number after the type, which makes the
        // header 16 bytes long. A size of 0 means the box runs to the end of the data.
        if (size == 1) {
            if (data.size() - pos < 16) break;
            size = be64(&data[pos + 8]);
            header = 16;
        } else if (size == 0) {
            size = data.size() - pos;
        }
        // A size smaller than its own header would make the payload length wrap and could keep the
        // loop from moving on, so the walk ends here and returns the boxes found so far.
        if (size < header) break;
        size = std::min<uint64_t>(size, data.size() - pos);
        out.push_back({type, data.subspan(pos + header, static_cast<size_t>(size) - header)});
        pos += static_cast<size_t>(size);
    }
    return out;
}

// `count_at` is where the 32-bit entry count lies, with the entries right behind it. A payload too
// short for the count gives an empty table. The claimed count is cut to the whole entries present:
// 28 bytes with the count at 4 and a width of 8 leave (28 - 8) / 8 = 2, so a claim of 5 becomes 2.
// Readers can then index up to count without checking again. The entries are a view into `p`, not
// a copy.
table_view table_of(std::span<const uint8_t> p, size_t count_at, size_t width) {
    table_view t;
    if (p.size() < count_at + 4 || width == 0) return t;
    const uint64_t present = (p.size() - count_at - 4) / width;
    t.count = std::min<uint64_t>(be32(&p[count_at]), present);
    t.entries = p.subspan(count_at + 4, static_cast<size_t>(t.count * width));
    return t;
}

// objectTypeIndication of an esds box (ES_Descriptor, then DecoderConfig).
int esds_object_type(std::span<const uint8_t> p) {
    size_t pos = 4;  // version and flags
    // Checks the tag at pos and steps over it and its size bytes; the size itself is not used. A
    // size byte with the top bit set has another after it, so 80 80 80 22 takes four bytes and a
    // plain 22 takes one.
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
    // The flags just read tell which optional fields follow. Each one present must be stepped over
    // in this order, or the next tag is looked for at the wrong byte. A skip that runs past the
    // end is caught by the bounds check in descriptor().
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

// Fills `t` from the boxes of one sample table in whatever order they come. The tables kept in `t`
// are views into `data`, so that memory must outlive the track.
void parse_stbl(std::span<const uint8_t> data, mp4_track& t) {
    for (const box_view& b : boxes_in(data)) {
        const auto p = b.payload;
        switch (b.type) {
            case box("stsd"):
                // Version, flags and the entry count fill the first 8 bytes, so the entry's size
                // is at 8 and its format at 12. Once a codec is set, later descriptions are
                // ignored.
                if (p.size() >= 16 && t.codec == 0) {
                    // The first sample entry: size, format, then a visual entry's fields.
                    const uint64_t entry_size = be32(&p[8]);
                    t.codec = be32(&p[12]);
                    // The entry is cut to the bytes present. Offsets from here on count from the
                    // entry's own size field, so width is at 32 and height at 34.
                    const auto entry = p.subspan(
                        8, static_cast<size_t>(std::min<uint64_t>(entry_size, p.size() - 8)));
                    if (entry.size() >= 36) {
                        t.width = be16u(&entry[32]);
                        t.height = be16u(&entry[34]);
                    }
                    // The fixed visual fields end at byte 86 and child boxes follow. An entry
                    // without an esds box leaves object_type as it was, -1 by default.
                    if (entry.size() > 86) {
                        for (const box_view& c : boxes_in(entry.subspan(86))) {
                            if (c.type == box("esds")) t.object_type = esds_object_type(c.payload);
                        }
                    }
                }
                break;
            case box("stts"): {
                const table_view tv = table_of(p, 4, 8);
                t.time_to_sample = tv;
                // Totals the runs of equal deltas. For entries (99, 1001) and (1, 500), samples
                // becomes 100 and duration 99 * 1001 + 500 = 99599; constant_rate stays true
                // because the odd delta belongs to a single last sample.
                for (uint64_t i = 0; i < tv.count; ++i) {
                    const uint32_t count = be32(&tv.entries[8 * i]), delta = be32(&tv.entries[8 * i + 4]);
                    // An empty run must not set first_delta or count as a change of rate.
                    if (count == 0) continue;
                    if (t.samples == 0) t.first_delta = delta;
                    // A last sample of another length is common (the clip's end).
                    if (delta != t.first_delta && !(i + 1 == tv.count && count == 1)) t.constant_rate = false;
                    t.samples += count;
                    t.duration += static_cast<uint64_t>(count) * delta;
                }
                break;
            }
            case box("ctts"):
                t.composition = table_of(p, 4, 8);
                break;
            case box("stsz"):
                if (p.size() >= 12) {
                    t.uniform_size = be32(&p[4]);
                    t.size_bits = 32;
                    // With a shared size the box has no table, so the count is taken as claimed;
                    // otherwise it is cut to the sizes present.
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
                    // Clears any shared size, since size_of() looks at uniform_size before
                    // size_bits.
                    t.uniform_size = 0;
                    t.size_bits = p[7];
                    // Counts in bits, as 4-bit sizes lie two to a byte: 3 bytes of table hold 3 *
                    // 8 / 4 = 6 sizes.
                    const uint64_t present = (p.size() - 12) * 8 / static_cast<uint64_t>(t.size_bits);
                    t.size_count = std::min<uint64_t>(be32(&p[8]), present);
                    t.sizes = p.subspan(12);
                }
                break;
            case box("stco"):
                t.chunk_offsets = table_of(p, 4, 4);
                // offsets64 must change together with the table, because chunk_offset() takes the
                // entry width from it.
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

// Walks down through mdia and minf into the same `t`, so fields from every level end up side by
// side. A branch nested too deep is skipped without an error, and what was read before it stays.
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
                // The lowest flag bit marks the track as enabled; is_cover() relies on it.
                if (p.size() >= 4) t.enabled = (p[3] & 1) != 0;
                // Version 1 has two 64-bit times ahead of the ID, which puts it at 4 + 8 + 8 = 20;
                // with 32-bit times it is at 4 + 4 + 4 = 12. The timescale in mdhd sits behind the
                // same two times, at the same offsets.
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

// The mp4v type alone does not name the coding, so such a track counts only with the matching
// object type from its esds box. Without one, object_type is -1 and the track is refused.
bool is_jpeg_track(const mp4_track& t) {
    // Not mjpb: Motion-JPEG format B frames carry no JPEG markers.
    return t.codec == box("jpeg") || t.codec == box("mjpa") || t.codec == box("AVDJ") || t.codec == box("dmb1") || t.codec == box("MJPG") ||
           (t.codec == box("mp4v") && t.object_type == 0x6C);
}

// Cover art stored as a track: one sample, and the track disabled so that
// players do not show it as video.
bool is_cover(const mp4_track& t) { return !t.enabled && t.size_count == 1; }

}  // namespace

std::string codec_name(const mp4_track& t) {
    std::string name = box_text(t.codec);
    if (t.codec == box("mjpb")) name += " (Motion-JPEG format B, without JPEG markers)";
    // The object type is one byte of the file or -1, so the text is at most four characters and
    // fits the buffer.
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
    // Defaults are collected first and matched by track ID after the loop, so mvex may stand
    // before or after the trak boxes.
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
        // A track without a hdlr box keeps handler 0 and is passed over here as well.
        if (t.handler != box("vide")) continue;
        video = true;
        if (is_jpeg_track(t)) {
            jpeg.push_back(t);
        } else if (other.empty()) {
            // Only the first video track of another codec is remembered, for the error message.
            other = codec_name(t);
        }
    }
    if (jpeg.empty()) {
        if (!video) throw input_error(format + " file without a video track");
        throw input_error("video is " + other + ", not Motion-JPEG");
    }
    const auto pick = std::find_if(jpeg.begin(), jpeg.end(), [](const mp4_track& t) { return !is_cover(t); });
    // The copy still views its tables inside `moov`, so the caller must keep that memory while it
    // uses the track.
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

// Reads the track's runs out of a moof box that starts at `moof_start`.
std::vector<track_run> parse_moof(std::span<const uint8_t> moof, uint64_t moof_start, const mp4_track& t) {
    std::vector<track_run> runs;
    uint64_t previous_end = moof_start;  // where the previous traf's data ended
    for (const box_view& traf : boxes_in(moof)) {
        if (traf.type != box("traf")) continue;
        uint32_t track = 0, default_size = t.trex_size, default_duration = t.trex_duration;
        uint32_t tf = 0;
        // Without an offset in tfhd, a traf's data starts where the previous traf's ended, or at
        // the moof for the first one. For this, runs of other tracks move previous_end too, though
        // they are not returned.
        uint64_t base = previous_end;
        bool ours = false, first_run = true;
        std::optional<uint64_t> decode_time;
        for (const box_view& b : boxes_in(traf.payload)) {
            const auto p = b.payload;
            if (b.type == box("tfhd") && p.size() >= 8) {
                tf = (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
                track = be32(&p[4]);
                ours = track == t.id;
                size_t at = 8;
                // Takes the next optional field if its flag is set, and moves `at` only then, so
                // the calls must follow the order of the fields in the box. With duration and size
                // flagged, they are read at 8 and 12; with a description flagged too, at 12 and
                // 16. A field cut short moves `at` to the end, so later ones fail too.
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
                // Called only to step over the field; the value is not used.
                field(tfhd_description, 4);
                if (auto v = field(tfhd_duration, 4)) default_duration = static_cast<uint32_t>(*v);
                if (auto v = field(tfhd_size, 4)) default_size = static_cast<uint32_t>(*v);
                field(tfhd_flags, 4);
            } else if (b.type == box("tfdt") && p.size() >= (p[0] == 1 ? 12u : 8u)) {
                decode_time = p[0] == 1 ? be64(&p[4]) : be32(&p[4]);
            } else if (b.type == box("trun") && p.size() >= 8) {
                track_run r;
                r.flags = (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
                size_t at = 8;
                int64_t rel = 0;
                bool explicit_offset = false;
                if (r.flags & trun_data_offset) {
                    if (p.size() < at + 4) continue;
                    // The offset is signed and counts from `base`.
                    rel = static_cast<int32_t>(be32(&p[at]));
                    explicit_offset = true;
                    at += 4;
                }
                if (r.flags & trun_first_flags) at += 4;
                // Checked before the subtraction and the subspan below, which both need `at`
                // inside the payload.
                if (p.size() < at) continue;
                for (uint32_t f : {trun_duration, trun_size, trun_flags, trun_cto}) {
                    if (r.flags & f) r.entry_bytes += 4;
                }
                const uint64_t claimed = be32(&p[4]);
                // Cut to the whole entries present: 40 bytes with entries of 8 from byte 12 hold
                // 28 / 8 = 3, whatever is claimed. A run without per-sample fields has no entries
                // to count, so its claim stands.
                r.count = r.entry_bytes ? std::min<uint64_t>(claimed, (p.size() - at) / r.entry_bytes) : claimed;
                r.entries = p.subspan(at);
                r.default_size = default_size;
                r.default_duration = default_duration;
                if (explicit_offset) {
                    // A negative offset reaching before the start of the input gives 0 instead of
                    // wrapping: base 1000 with -1200 gives 0, with 200 it gives 1200.
                    r.data_offset = rel < 0 && static_cast<uint64_t>(-rel) > base ? 0 : base + static_cast<uint64_t>(rel);
                } else {
                    r.data_offset = first_run ? base : previous_end;
                }
                // Only the first run gets the time; later runs of the traf carry none and have to
                // continue from the one before.
                if (first_run) r.decode_time = decode_time;
                first_run = false;
                // Where this run's data ends, for a following run without an offset.
                uint64_t end = r.data_offset;
                if (r.flags & trun_size) {
                    // An entry's duration, when present, comes before its size.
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

}  // namespace mjtool::input
