#include "frame_decode.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/call_state.h"
#include "mjframe.h"
#include "parse/headers.h"

namespace mjtool {

const char* result_name(int32_t code) {
    switch (code) {
        case DEC_OK: return "DEC_OK";
        case DEC_ERR_SAMPLING: return "DEC_ERR_SAMPLING";
        case DEC_ERR_STREAM: return "DEC_ERR_STREAM";
        case DEC_ERR_MEMORY: return "DEC_ERR_MEMORY";
        case DEC_ERR_FAST_PATH: return "DEC_ERR_FAST_PATH";
        default: return "unknown result";
    }
}

namespace {

bool size_fits(std::span<const uint8_t> frame) {
    return !frame.empty() && frame.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

frame_analysis analyze_frame(std::span<const uint8_t> frame) {
    frame_analysis a;
    if (!size_fits(frame)) {
        a.result = DEC_ERR_STREAM;
        return a;
    }
    const auto size = static_cast<int32_t>(frame.size());
    int32_t reserved1 = 0, reserved2 = 0;
    a.result = get_frame_properties(size, frame.data(), &a.buffer_size, &a.height, &a.width,
                                    &reserved1, &reserved2, &a.sampling_mode);
    if (a.result != DEC_OK) return a;

    // The public API does not report the path; the library's header walk
    // with its notes does, exactly as decode_frame will choose it.
    mjframe::call_state state;
    mjframe::prepare_call_state(state);
    mjframe::header_notes notes{};
    mjframe::parse_headers(size, frame.data(), state.quant0, state.quant1, state.info, state.huff,
                           state.fast_path, &notes);
    a.restart_interval = state.info.restart_interval;
    if (state.fast_path == 0) {
        a.path = decode_path::generic;
        a.reason = "own tables";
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
            mjframe::parse_headers(size, copy.data(), plain.quant0, plain.quant1, plain.info,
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
    std::string s = std::to_string(a.width) + "x" + std::to_string(a.height) +
                    (a.sampling_mode == 0 ? " 4:2:0" : " 4:2:2");
    s += ", restart interval ";
    s += a.restart_interval > 0 ? std::to_string(a.restart_interval) : "none";
    s += a.path == decode_path::fast ? ", fast path (" : ", generic path (";
    s += a.reason + ")";
    s += ", buffer " + std::to_string(a.buffer_size) + " bytes";
    return s;
}

picture grey_like(const picture& geometry) {
    picture p = geometry;
    p.planes.assign(geometry.planes.size(), 128);
    return p;
}

decode_outcome decode_jpeg(std::span<const uint8_t> frame) {
    decode_outcome out;
    if (!size_fits(frame)) {
        out.result = DEC_ERR_STREAM;
        out.message = result_name(out.result);
        return out;
    }
    const auto size = static_cast<int32_t>(frame.size());
    int32_t buffer_size = 0, height = 0, width = 0, reserved1 = 0, reserved2 = 0, mode = 0;
    out.result = get_frame_properties(size, frame.data(), &buffer_size, &height, &width,
                                      &reserved1, &reserved2, &mode);
    if (out.result == DEC_OK) {
        picture& p = out.pic;
        p.width = width;
        p.height = height;
        p.aligned_width = (width + 15) / 16 * 16;
        p.aligned_height = buffer_size / 3 * 2 / p.aligned_width;
        p.planes.resize(static_cast<size_t>(buffer_size));
        out.result = decode_frame(size, frame.data(), 0, p.planes.data());
    }
    out.message = result_name(out.result);
    if (out.result != DEC_OK) out.pic = picture{};
    return out;
}

}  // namespace mjtool
