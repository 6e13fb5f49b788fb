// SPDX-License-Identifier: BSD-2-Clause
#include "frame_decode.h"

#include <algorithm>
#include <cstring>

#include "mjframe.h"
#include "parse/headers.h"
#include "walk/call_state.h"

namespace mjtool {

frame_analysis analyze_frame(std::span<const uint8_t> frame) {
    frame_analysis a;
    frame_inspection in;
    inspect_frame(frame.size(), frame.data(), &in);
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
    const auto size = static_cast<int32_t>(frame.size());

    // The public API does not report the path; the library's header walk
    // with its notes does, exactly as decode_frame will choose it.
    mjframe::call_state state;
    mjframe::prepare_call_state(state);
    mjframe::header_notes notes{};
    mjframe::parse_headers(size, frame.data(), state.quant, state.info, state.huff,
                           state.fast_path, &notes);
    a.restart_interval = state.info.restart_interval;
    if (state.fast_path == 0) {
        a.path = decode_path::generic;
        // The fast path knows the standard tables in their usual places only:
        // a scan that names others goes generic even with standard tables.
        const auto& info = state.info;
        const bool usual = info.dc_selector == mjframe::USUAL_SELECTORS &&
                           info.ac_selector == mjframe::USUAL_SELECTORS;
        a.reason = usual ? "own tables" : "own table selectors";
    } else {
        a.path = decode_path::fast;
        if (notes.avi1_seen) {
            // An AVI1 frame always takes the standard tables; say so when it
            // also carried different ones of its own. Parsing a copy with the
            // AVI1 identifiers blanked shows what its own tables would choose.
            std::vector<uint8_t> copy(frame.begin(), frame.end());
            const size_t header_end =
                std::min(copy.size(), static_cast<size_t>(state.info.entropy_start));
            static constexpr uint8_t avi1[] = {0xFF, 0xE0, 'A', 'V', 'I', '1', 0};
            for (size_t i = 0; i + 9 <= header_end; ++i) {
                if (copy[i] == avi1[0] && copy[i + 1] == avi1[1] &&
                    std::memcmp(&copy[i + 4], &avi1[2], 5) == 0) {
                    copy[i + 4] = 'X';
                }
            }
            mjframe::call_state plain;
            mjframe::prepare_call_state(plain);
            mjframe::parse_headers(size, copy.data(), plain.quant, plain.info,
                                   plain.huff, plain.fast_path);
            const bool replaced = notes.dht_seen && plain.fast_path == 0;
            a.reason = replaced ? "AVI1, own tables replaced" : "AVI1";
        } else {
            a.reason = notes.dht_seen ? "standard tables" : "no tables";
        }
    }
    return a;
}

std::string describe(const frame_analysis& a) {
    std::string s = std::to_string(a.width) + "x" + std::to_string(a.height) + " " + a.sampling;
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
    p.planes.assign(geometry.planes.size(), 128);
    return p;
}

decode_outcome decode_jpeg(std::span<const uint8_t> frame, const std::shared_ptr<plane_pool>& pool) {
    decode_outcome out;
    frame_inspection in;
    inspect_frame(frame.size(), frame.data(), &in);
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
    out.result = decode_frame(static_cast<int32_t>(frame.size()), frame.data(), 0, p.planes.data());
    char text[INSPECT_TEXT_SIZE];
    explain_decode_result(frame.size(), frame.data(), out.result, text, sizeof text);
    out.message = text;
    if (out.result != DEC_OK) {
        out.pic = picture{};
    } else {
        out.notes = in.notes;
    }
    return out;
}

}  // namespace mjtool
