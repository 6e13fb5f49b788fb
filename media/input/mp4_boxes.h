// SPDX-License-Identifier: BSD-2-Clause
// QuickTime and MP4 boxes as the reader (mp4.cpp) sees them: boxes and
// tables viewed in place in the copied header, the Motion-JPEG track, a walk
// over its sample table, the runs of a movie fragment. Internal to the
// readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/common.h"

namespace mjtool::input {

constexpr uint32_t box(const char (&s)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// One box inside a memory block.
struct box_view {
    uint32_t type = 0;
    std::span<const uint8_t> payload;
};

// A full box's table: entries of `width` bytes after version/flags, the
// count and `skip` more bytes; the count is cut to the entries present.
struct table_view {
    std::span<const uint8_t> entries;
    uint64_t count = 0;
};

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
    table_view time_to_sample;   // stts: count, delta
    table_view composition;      // ctts: count, offset (signed, as writers use it)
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

// A walk over the sample times of a sample table (stts, ctts), beside
// sample_cursor: decode times add up the deltas, presentation times add the
// composition offset. Edit lists are not applied: times are the media's.
struct time_cursor {
    const mp4_track* t = nullptr;
    uint64_t stts_entry = 0, stts_left = 0;
    uint64_t ctts_entry = 0, ctts_left = 0;
    uint64_t dts = 0;  // decode time of the next sample
    bool ended = false;

    // The next sample's times; false once the table has none (or they no
    // longer fit a signed 64-bit count).
    bool next(int64_t& pts, int64_t& duration) {
        const table_view& s = t->time_to_sample;
        while (!ended && stts_left == 0) {
            if (stts_entry >= s.count) {
                ended = true;
                break;
            }
            stts_left = be32(&s.entries[static_cast<size_t>(8 * stts_entry)]);
            ++stts_entry;
        }
        if (ended) return false;
        const uint32_t delta = be32(&s.entries[static_cast<size_t>(8 * (stts_entry - 1) + 4)]);
        --stts_left;
        int64_t offset = 0;
        const table_view& c = t->composition;
        while (ctts_left == 0 && ctts_entry < c.count) {
            ctts_left = be32(&c.entries[static_cast<size_t>(8 * ctts_entry)]);
            ++ctts_entry;
        }
        if (ctts_left > 0) {
            offset = static_cast<int32_t>(be32(&c.entries[static_cast<size_t>(8 * (ctts_entry - 1) + 4)]));
            --ctts_left;
        }
        // dts stays below 2^63 here, so the signed sum cannot overflow.
        if (dts > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - delta) {
            ended = true;
            return false;
        }
        pts = static_cast<int64_t>(dts) + offset;
        duration = delta;
        dts += delta;
        return true;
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
    std::optional<uint64_t> decode_time;  // tfdt of the run's traf, on its first run
};

constexpr uint32_t trun_data_offset = 0x1, trun_first_flags = 0x4, trun_duration = 0x100,
                   trun_size = 0x200, trun_flags = 0x400, trun_cto = 0x800;
constexpr uint32_t tfhd_base_offset = 0x1, tfhd_description = 0x2, tfhd_duration = 0x8,
                   tfhd_size = 0x10, tfhd_flags = 0x20, tfhd_base_is_moof = 0x20000;

std::string codec_name(const mp4_track& t);
// The Motion-JPEG track of a moov box (see mp4_boxes.cpp); throws input_error.
mp4_track pick_track(std::span<const uint8_t> moov, const std::string& format);
// Reads the track's runs out of a moof box that starts at `moof_start`.
std::vector<track_run> parse_moof(std::span<const uint8_t> moof, uint64_t moof_start, const mp4_track& t);

}  // namespace mjtool::input
