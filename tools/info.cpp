// SPDX-License-Identifier: BSD-2-Clause
// `mjframe info`: what the library makes of each frame of an input.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "frame_decode.h"
#include "input/input.h"
#include "signals.h"

namespace mjtool::cli {

namespace {

// A whole rate prints as an integer, 25/1 as "25"; any other denominator gives three decimals,
// 30000/1001 as "29.970". The fraction is not reduced here, so 50/2 would print as "25.000". The
// denominator must not be 0, which container_line checks before calling.
std::string format_fps(uint32_t num, uint32_t den) {
    if (den == 1) return std::to_string(num);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(num) / den);
    return text;
}

// Fields still empty or zero are left out, so a bare stream may show its format alone. A full line
// reads like "AVI, MJPG, 640x480, 29.970 fps, 300 frames in the headers". The width alone decides
// whether the size is printed.
std::string container_line(const container_info& c) {
    std::string s = c.format;
    if (!c.codec.empty()) s += ", " + c.codec;
    if (c.width > 0) s += ", " + std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.fps_den != 0) s += ", " + format_fps(c.fps_num, c.fps_den) + " fps";
    if (c.frame_count > 0) s += ", " + std::to_string(c.frame_count) + " frames in the headers";
    return s;
}

// An image file's JPEGs after its picture (previews, MPF images).
std::string images_after_text(uint64_t n) {
    if (n == 0) return {};
    // The leading "; " lets the text follow a frame's line directly; run_info cuts exactly these
    // two characters when it prints the text on its own line, so the two must change together.
    return "; " + std::to_string(n) + (n == 1 ? " more image" : " more images") +
           " after the picture, not decoded";
}

// One frame's line: its properties, or the result code that refused it.
std::string frame_line(const frame_packet& packet, int32_t frame_height, bool decode, bool& refused) {
    // Set first, so that each early return counts as a refusal unless it clears the flag. Only a
    // repeat and a frame that passes every check do; a truncated frame stays refused although its
    // line describes its headers.
    refused = true;
    if (packet.repeat) {
        refused = false;
        return "empty chunk (repeats the previous picture)";
    }
    // Tested before the headers are analysed, because a reader may deliver such a packet without
    // data: the AVI reader leaves it empty for a chunk over the frame limit.
    if (!packet.problem.empty()) return "refused, " + packet.problem;
    const frame_analysis a = analyze_frame(packet.data, frame_height);
    if (a.result != 0) return "refused, " + a.reason;
    if (packet.truncated) {
        // The headers may be whole while the entropy-coded data is not.
        std::string cut = describe(a) + "; the input ends inside this frame";
        if (packet.declared > packet.data.size()) {
            cut += " (" + std::to_string(packet.data.size()) + " of " +
                   std::to_string(packet.declared) + " bytes)";
        }
        return cut;
    }
    if (decode) {
        const decode_outcome d = decode_packet_into(packet, nullptr, frame_height);
        if (d.result != 0) return describe(a) + "; decode_frame refuses it, " + d.message;
    }
    refused = false;
    return describe(a);
}

// A summary costs the same for ten frames as for ten million: each kind of
// line keeps a count and the first few frame numbers, and kinds beyond a
// bound (lines that carry a frame's own values) are only counted.
constexpr size_t listed_frames = 10;
// Applies to accepted and refused lines separately, so up to 128 kinds can be held for one input.
constexpr size_t max_kinds = 64;

struct refused_kind {
    uint64_t count = 0;
    std::vector<uint64_t> first;  // at most listed_frames
};

}  // namespace

int run_info(const info_options& o) {
    int status = 0;
    for (const auto& path : o.inputs) {
        try {
            // Declared before the reader, which works on this input by reference, and so destroyed
            // after it.
            auto in = byte_input::open(path, stop_requested);
            auto reader = open_frames(*in, max_frame_bytes, {.image_name = is_image_file_name(path)});
            frame_packet packet;
            std::vector<std::pair<std::string, uint64_t>> groups;  // in order of appearance
            std::map<std::string, refused_kind> refused_frames;
            uint64_t other_kinds = 0, other_refused = 0;  // frames of kinds beyond max_kinds
            // Filled only for per-frame output, where it grows with the frame count. The lines
            // wait until the end because the heading printed above them carries the total.
            std::vector<std::string> lines;
            std::string first_line;
            uint64_t count = 0;
            bool any_refused = false;
            while (reader->next(packet)) {
                bool refused = false;
                const std::string line = frame_line(packet, reader->info().height, o.decode, refused);
                any_refused |= refused;
                // Numbers start at 0 and include repeats and refused frames, so they match the
                // packets' order in the input.
                const uint64_t index = count++;
                if (index == 0) first_line = line;
                if (o.per_frame) {
                    lines.push_back("frame " + std::to_string(index) + " at offset " +
                                    std::to_string(packet.offset) + " (" +
                                    std::to_string(packet.data.size()) + " bytes): " + line);
                }
                if (refused) {
                    auto it = refused_frames.find(line);
                    // The bound stops new kinds only; a line already in the map goes on being
                    // counted after it is full.
                    if (it == refused_frames.end() && refused_frames.size() >= max_kinds) {
                        ++other_kinds;
                        ++other_refused;
                        continue;
                    }
                    if (it == refused_frames.end()) it = refused_frames.emplace(line, refused_kind{}).first;
                    // The count is compared before it is incremented: frames 1 to 10 of a kind are
                    // listed, the 11th only raises the count.
                    if (it->second.count++ < listed_frames) it->second.first.push_back(index);
                } else {
                    // A linear search is enough for at most max_kinds entries, and the vector
                    // keeps the order of appearance. The refused map is ordered by its text
                    // instead.
                    auto it = std::find_if(groups.begin(), groups.end(),
                                           [&](const auto& g) { return g.first == line; });
                    if (it == groups.end() && groups.size() >= max_kinds) {
                        ++other_kinds;
                    } else if (it == groups.end()) {
                        groups.emplace_back(line, 1);
                    } else {
                        ++it->second;
                    }
                }
            }
            const bool single = count == 1 && reader->info().format == "JPEG stream" &&
                                reader->skipped_bytes() == 0;
            if (single) {
                // A plain JPEG file: one line, like the frame itself.
                std::printf("%s: %s%s\n", path.c_str(), first_line.c_str(),
                            images_after_text(reader->images_after()).c_str());
            } else {
                // The container's details are read after the last frame because reading can change
                // them: the AVI reader alters its format name on meeting an AVIX part.
                std::printf("%s: %s, %" PRIu64 " frames\n", path.c_str(),
                            container_line(reader->info()).c_str(), count);
                if (o.per_frame) {
                    for (const auto& l : lines) std::printf("  %s\n", l.c_str());
                } else {
                    for (const auto& [line, n] : groups) {
                        std::printf("  %" PRIu64 " frame%s: %s\n", n, n == 1 ? "" : "s", line.c_str());
                    }
                    for (const auto& [line, kind] : refused_frames) {
                        std::string which;
                        for (size_t i = 0; i < kind.first.size(); ++i) {
                            which += (i ? ", " : "") + std::to_string(kind.first[i]);
                        }
                        // With 12 refused frames of one kind, ten numbers are listed and the dots
                        // stand for the other two.
                        if (kind.count > kind.first.size()) which += ", ...";
                        std::printf("  %" PRIu64 " frame%s (%s): %s\n", kind.count,
                                    kind.count == 1 ? "" : "s", which.c_str(), line.c_str());
                    }
                    if (other_kinds > 0) {
                        std::printf("  %" PRIu64 " frame%s of further kinds (%" PRIu64 " refused)\n",
                                    other_kinds, other_kinds == 1 ? "" : "s", other_refused);
                    }
                }
                if (reader->images_after() > 0) {
                    // The test for more than 0 is needed: for 0 the text is empty, and substr(2)
                    // on it would throw std::out_of_range.
                    std::printf("  %s\n", images_after_text(reader->images_after()).substr(2).c_str());
                }
                if (reader->skipped_bytes() > 0) {
                    std::printf("  %" PRIu64 " bytes outside frames skipped\n",
                                reader->skipped_bytes());
                }
            }
            for (const auto& w : reader->take_warnings()) {
                if (!o.quiet) std::printf("  note: %s\n", w.c_str());
            }
            // The status is only ever raised, so one bad input among several decides the result
            // while the rest are still reported.
            if (any_refused || count == 0) status = 1;
            if (count == 0) std::printf("%s: %s\n", path.c_str(), no_frame_message(path).c_str());
        } catch (const input_error& e) {
            // An error during reading discards the lines and counts gathered for this input, since
            // printing starts after the last frame. The loop then goes on to the next path;
            // exceptions of other types leave run_info.
            std::fprintf(stderr, "mjframe: %s: %s\n", path.c_str(), e.what());
            status = 1;
        }
    }
    return status;
}

}  // namespace mjtool::cli
