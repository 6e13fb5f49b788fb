// SPDX-License-Identifier: BSD-2-Clause
#include "frame_decode.h"

#include <sys/stat.h>

#include <cstdio>

#include "fields.h"
#include "mjframe.h"

namespace mjtool {

// Builds the message for an input that gave no frame: the fixed text alone, or with a description
// of the file's first bytes (64 at most) added after a colon. A path that cannot be examined or
// opened again falls back to the fixed text, so this never adds an error of its own.
std::string no_frame_message(const std::string& path) {
    std::string text = INSPECT_NO_FRAME_TEXT;
    // Only a regular file can be read again: a pipe or FIFO has given its bytes.
    struct stat st {};
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    uint8_t head[64];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    char start[INSPECT_TEXT_SIZE];
    inspect_describe_start(n, head, start, sizeof start);
    if (start[0] != '\0') text += std::string(": ") + start;
    return text;
}

// Inspects the packet without decoding it. When the result is not DEC_OK, only fields, result and
// reason are filled in, so check result before using the geometry.
frame_analysis analyze_frame(std::span<const uint8_t> frame, int32_t frame_height) {
    frame_analysis a;
    packet_inspection look;
    packet_inspect(frame.size(), frame.data(), frame_height, &look);
    const frame_inspection& in = look.picture;
    a.fields = look.fields;
    a.result = in.result;
    if (a.result != DEC_OK) {
        a.reason = in.reason;
        return a;
    }
    a.width = in.width;
    a.height = in.height;
    a.sampling_mode = in.sampling_mode;
    a.sampling = in.sampling;
    a.buffer_size = in.buffer_size;
    a.restart_interval = in.restart_interval;
    // Any path other than the fast one is reported as generic.
    a.path = in.path == INSPECT_PATH_FAST ? decode_path::fast : decode_path::generic;
    a.reason = in.path_reason;
    return a;
}

std::string describe(const frame_analysis& a) {
    std::string s = std::to_string(a.width) + "x" + std::to_string(a.height);
    // The height covers both fields, so each has half: 720x576 reads "720x576 (two fields of
    // 720x288)".
    if (a.fields == 2) {
        s += " (two fields of " + std::to_string(a.width) + "x" + std::to_string(a.height / 2) + ")";
    }
    s += " " + a.sampling;
    s += ", restart interval ";
    s += a.restart_interval > 0 ? std::to_string(a.restart_interval) : "none";
    s += a.path == decode_path::fast ? ", fast path (" : ", generic path (";
    s += a.reason + ")";
    s += ", buffer " + std::to_string(a.buffer_size) + " bytes";
    return s;
}

picture grey_like(const picture& geometry) {
    picture p;
    p.width = geometry.width;
    p.height = geometry.height;
    p.aligned_width = geometry.aligned_width;
    p.aligned_height = geometry.aligned_height;
    // 128 is mid-grey as luma and neutral as chroma, so one fill value serves every plane whatever
    // the sampling.
    p.planes.assign(geometry.planes.size(), 128);
    return p;
}

// Inspection comes first because it gives the buffer size; its result then guides both the
// decoding and the explanation, so all three calls must see the same bytes. A frame refused at
// inspection returns before any buffer is requested.
decode_outcome decode_jpeg(std::span<const uint8_t> frame, const std::shared_ptr<plane_pool>& pool,
                           int32_t frame_height) {
    decode_outcome out;
    packet_inspection look;
    packet_inspect(frame.size(), frame.data(), frame_height, &look);
    const frame_inspection& in = look.picture;
    out.result = in.result;
    if (out.result != DEC_OK) {
        out.message = in.reason;
        return out;
    }
    picture& p = out.pic;
    p.width = in.width;
    p.height = in.height;
    p.aligned_width = in.aligned_width;
    p.aligned_height = in.aligned_height;
    // Not zero-filled: DEC_OK means every byte was written, and a refused
    // frame's partial picture is dropped below.
    p.planes = plane_bytes(pool);
    p.planes.resize_uninitialised(static_cast<size_t>(in.buffer_size));
    int32_t failed_field = -1;
    out.result = packet_decode(frame.size(), frame.data(), &look, p.planes.data(), &failed_field);
    char text[INSPECT_TEXT_SIZE];
    // Runs after success too, so a message can accompany DEC_OK; callers must judge by result.
    packet_explain(frame.size(), frame.data(), &look, out.result, failed_field, text, sizeof text);
    out.message = text;
    if (out.result != DEC_OK) {
        out.pic = picture{};
    } else {
        out.notes = in.notes;
    }
    return out;
}

}  // namespace mjtool
