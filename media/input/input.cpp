// SPDX-License-Identifier: BSD-2-Clause
// The table of container readers and the choice among them.
#include <array>

#include "input/common.h"

namespace mjtool {

namespace {

using namespace input;

constexpr std::array demuxer_table{
    demuxer{"AVI", probe_avi, open_riff},
    demuxer{"Matroska", probe_matroska, open_matroska},
    demuxer{"MP4", probe_mp4, open_mp4},
    demuxer{"JPEG stream", probe_jpeg_stream, open_jpeg_stream},
};
static_assert(demuxer_table.back().probe == probe_jpeg_stream,
              "the stream reader, which takes any input, comes last");

}  // namespace

std::span<const demuxer> demuxers() { return demuxer_table; }

std::unique_ptr<frame_reader> open_frames(byte_input& in, uint64_t frame_limit, input_hint hint) {
    const size_t n = in.fill(probe_bytes);
    const std::span<const uint8_t> head(in.peek(), n);
    const demuxer* best = &demuxer_table.back();
    int best_score = 0;
    for (const demuxer& d : demuxer_table) {
        const int score = d.probe(head);
        if (score > best_score) {
            best = &d;
            best_score = score;
        }
    }
    // A container keeps its reader whatever its name; a camera's JPEG file
    // is one picture, its previews and MPF images after it no frames.
    if (hint.image_name && best->open == open_jpeg_stream && n >= 2 && head[0] == 0xFF &&
        head[1] == 0xD8) {
        return open_jpeg_image(in, frame_limit);
    }
    return best->open(in, frame_limit);
}

uint64_t read_to(frame_reader& reader, uint64_t start, std::vector<uint8_t>& held) {
    held.clear();
    uint64_t at = start > 0 ? reader.seek_to(start) : 0;
    for (frame_packet passed; at < start && reader.next(passed); ++at) {
        // A refused frame is no picture to show again.
        if (!passed.repeat && passed.problem.empty()) held.swap(passed.data);
    }
    return at;
}

}  // namespace mjtool
