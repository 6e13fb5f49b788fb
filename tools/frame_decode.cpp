// SPDX-License-Identifier: BSD-2-Clause
#include "frame_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "api/call_state.h"
#include "mjframe.h"
#include "parse/headers.h"
#include "api/result_name.h"

namespace mjtool {

namespace {

bool size_fits(std::span<const uint8_t> frame) {
    return !frame.empty() && frame.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

frame_analysis analyze_frame(std::span<const uint8_t> frame) {
    frame_analysis a;
    if (!size_fits(frame)) {
        a.result = DEC_ERR_STREAM;
        a.reason = std::string(mjframe_result_name(a.result)) + (frame.empty() ? ": empty frame" : ": frame above 2 GB");
        return a;
    }
    const auto size = static_cast<int32_t>(frame.size());
    int32_t reserved1 = 0, reserved2 = 0;
    a.result = get_frame_properties(size, frame.data(), &a.buffer_size, &a.height, &a.width,
                                    &reserved1, &reserved2, &a.sampling_mode);
    if (a.result != DEC_OK) {
        a.reason = explain_refusal(frame, a.result, false);
        return a;
    }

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
    if (!size_fits(frame)) {
        out.result = DEC_ERR_STREAM;
        out.message = mjframe_result_name(out.result);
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
        // Not zero-filled: DEC_OK means every byte was written, and a
        // refused frame's partial picture is dropped below.
        p.planes = plane_bytes(pool);
        p.planes.resize_uninitialised(static_cast<size_t>(buffer_size));
        out.result = decode_frame(size, frame.data(), 0, p.planes.data());
    }
    if (out.result != DEC_OK) {
        out.message = explain_refusal(frame, out.result);
        out.pic = picture{};
    } else {
        out.message = mjframe_result_name(out.result);
    }
    return out;
}

// ------------------------------------------------------------ header look

namespace {

std::string sof_problem(uint8_t code) {
    const std::string n = "(SOF" + std::to_string(code - 0xC0) + ")";
    switch (code) {
        case 0xC1: return "extended sequential JPEG " + n + " is not supported";
        case 0xC2: return "progressive JPEG " + n + " is not supported";
        case 0xC3: return "lossless JPEG " + n + " is not supported";
        case 0xC9: return "arithmetic coding " + n + " is not supported";
        case 0xCA: return "progressive JPEG with arithmetic coding " + n + " is not supported";
        case 0xCB: return "lossless JPEG with arithmetic coding " + n + " is not supported";
        default: return "hierarchical JPEG " + n + " is not supported";
    }
}

struct sampling {
    int h[3], v[3];
};

std::string sampling_text(const sampling& s) {
    std::string t;
    for (int i = 0; i < 3; ++i) {
        t += (i ? ", " : "") + std::to_string(s.h[i]) + "x" + std::to_string(s.v[i]);
    }
    return t;
}

// The name users know a sampling by; empty for the two the library takes.
std::string sampling_problem(const sampling& s) {
    const bool chroma_1x1 = s.h[1] == 1 && s.v[1] == 1 && s.h[2] == 1 && s.v[2] == 1;
    if (chroma_1x1 && s.h[0] == 2 && (s.v[0] == 2 || s.v[0] == 1)) return {};
    const std::string factors = " sampling (" + sampling_text(s) + ") is not supported";
    if (s.h[0] == 2 && s.v[0] == 2 && s.h[1] == 1 && s.v[1] == 2 && s.h[2] == 1 && s.v[2] == 2) {
        return "FFmpeg-style 4:2:2 layout (" + sampling_text(s) + ") is not supported";
    }
    if (chroma_1x1) {
        if (s.h[0] == 1 && s.v[0] == 1) return "4:4:4" + factors;
        if (s.h[0] == 1 && s.v[0] == 2) return "4:4:0" + factors;
        if (s.h[0] == 4 && s.v[0] == 1) return "4:1:1" + factors;
    }
    if (s.h[0] == s.h[1] && s.h[1] == s.h[2] && s.v[0] == s.v[1] && s.v[1] == s.v[2]) {
        return "4:4:4" + factors;  // equal factors above 1 mean no subsampling either
    }
    return "the" + factors;
}

std::string components_problem(int count) {
    if (count == 1) return "grayscale (1 component) is not supported";
    if (count == 4) return "CMYK (4 components) is not supported";
    return std::to_string(count) + " components are not supported (3 expected)";
}

uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

}  // namespace

header_look look_at_headers(std::span<const uint8_t> frame, bool headers_only) {
    header_look look;
    const uint8_t* d = frame.data();
    const size_t size = frame.size();
    auto cut = [&](const char* what) {
        return std::string(what) + " (frame cut at byte " + std::to_string(size) + ")";
    };
    if (size < 2 || d[0] != 0xFF || d[1] != 0xD8) {
        look.problem = "no start of image (FF D8) at the start of the frame";
        return look;
    }
    bool sof_seen = false;
    sampling samp{};
    uint32_t width = 0, height = 0;
    uint32_t restart_interval = 0;
    size_t pos = 2;
    for (;;) {
        // Bytes between segments are passed over, as the stream reader keeps them.
        while (pos < size && d[pos] != 0xFF) ++pos;
        while (pos + 1 < size && d[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 2 > size) {
            look.problem = cut("the headers end before the first scan");
            return look;
        }
        const uint8_t code = d[pos + 1];
        pos += 2;
        if (code == 0xD8 || code == 0x01 || code == 0x00 || (code >= 0xD0 && code <= 0xD7)) continue;
        if (code == 0xD9) {
            look.problem = "end of image before the first scan";
            return look;
        }
        if (pos + 2 > size) {
            look.problem = cut("the headers end before the first scan");
            return look;
        }
        const uint32_t length = be16(d + pos);
        if (length < 2) {
            char name[8];
            std::snprintf(name, sizeof name, "FF%02X", code);
            look.problem = std::string("segment ") + name + " at byte " +
                           std::to_string(pos - 2) + " has a length below 2";
            return look;
        }
        if (pos + length > size) {
            look.problem = cut("the headers end before the first scan");
            return look;
        }
        const uint8_t* seg = d + pos + 2;  // the segment's payload
        const size_t seg_len = length - 2;
        const size_t seg_end = pos + length;

        const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (code == 0xFE) {
            static constexpr std::string_view tag = "CS=ITU601";
            if (seg_len >= tag.size() && std::memcmp(seg, tag.data(), tag.size()) == 0) {
                look.itu601_comment = true;
            }
        } else if (code == 0xDD && seg_len >= 2) {
            restart_interval = be16(seg);
        } else if (sof && !sof_seen) {
            if (code != 0xC0) {
                look.problem = sof_problem(code);
                return look;
            }
            sof_seen = true;
            if (seg_len < 6) {
                look.problem = "the frame header (SOF0) is too short";
                return look;
            }
            if (seg[0] != 8) {
                look.problem = std::to_string(seg[0]) + "-bit samples are not supported (8 expected)";
                return look;
            }
            height = be16(seg + 1);
            width = be16(seg + 3);
            const int count = seg[5];
            if (width == 0 || height == 0) {
                look.problem = height == 0 ? "a height of 0 (defined later by DNL) is not supported"
                                           : "a width of 0";
                return look;
            }
            if (count != 3) {
                look.problem = components_problem(count);
                return look;
            }
            if (seg_len < 6 + 3 * 3u) {
                look.problem = "the frame header (SOF0) is too short for its 3 components";
                return look;
            }
            for (int i = 0; i < 3; ++i) {
                samp.h[i] = seg[7 + 3 * i] >> 4;
                samp.v[i] = seg[7 + 3 * i] & 15;
            }
            look.problem = sampling_problem(samp);
            if (!look.problem.empty()) return look;
        } else if (code == 0xDA) {
            if (headers_only) return look;
            if (!sof_seen) {
                look.problem = "no frame header (SOF0) before the first scan";
                return look;
            }
            const int count = seg_len >= 1 ? seg[0] : 0;
            if (count != 3) {
                look.problem = "first scan holds " + std::to_string(count) +
                               " of 3 components (not interleaved)";
                return look;
            }
            if (seg_len < 1 + 2 * 3u) {
                look.problem = "the scan header is too short for its 3 components";
                return look;
            }
            for (int i = 0; i < 3; ++i) {
                const int dc = seg[2 + 2 * i] >> 4, ac = seg[2 + 2 * i] & 15;
                if (dc > 1 || ac > 1) {
                    look.problem = "Huffman table selector above 1 in the first scan (component " +
                                   std::to_string(i + 1) + " uses DC table " + std::to_string(dc) +
                                   ", AC table " + std::to_string(ac) + ")";
                    return look;
                }
            }
            pos = seg_end;
            break;
        }
        pos = seg_end;
    }

    // Entropy-coded data of the first scan: where it ends and its restart markers.
    uint64_t restarts = 0;
    bool in_order = true;
    for (;;) {
        const void* ff = pos < size ? std::memchr(d + pos, 0xFF, size - pos) : nullptr;
        if (ff == nullptr || static_cast<const uint8_t*>(ff) + 1 >= d + size) {
            look.problem = cut("entropy-coded data ends early");
            return look;
        }
        pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - d);
        const uint8_t code = d[pos + 1];
        if (code == 0x00) {
            pos += 2;
        } else if (code == 0xFF) {
            pos += 1;
        } else if (code >= 0xD0 && code <= 0xD7) {
            if (static_cast<uint64_t>(code - 0xD0) != restarts % 8) in_order = false;
            ++restarts;
            pos += 2;
        } else {
            break;  // the marker that ends the scan
        }
    }
    const int hmax = std::max({samp.h[0], samp.h[1], samp.h[2]});
    const int vmax = std::max({samp.v[0], samp.v[1], samp.v[2]});
    const uint64_t mcus = static_cast<uint64_t>((width + 8 * hmax - 1) / (8 * hmax)) *
                          ((height + 8 * vmax - 1) / (8 * vmax));
    const uint64_t expected =
        restart_interval == 0 ? 0 : (mcus + restart_interval - 1) / restart_interval - 1;
    if (!in_order || restarts != expected) {
        look.problem = "restart markers missing or out of order (" + std::to_string(restarts) +
                       " found, " + std::to_string(expected) + " expected";
        look.problem += restart_interval == 0 ? " without a restart interval)"
                                              : " for an interval of " +
                                                    std::to_string(restart_interval) + " MCUs)";
    }
    return look;
}

std::string explain_refusal(std::span<const uint8_t> frame, int32_t result, bool decoding) {
    std::string text = mjframe_result_name(result);
    if (result == DEC_ERR_MEMORY) return text + ": a working buffer could not be allocated";
    const header_look look = look_at_headers(frame);
    if (!look.problem.empty()) return text + ": " + look.problem;
    if (decoding && (result == DEC_ERR_FAST_PATH || result == DEC_ERR_STREAM)) {
        // Headers, extent and restart markers are all in order: what is left
        // is the Huffman-coded data itself.
        return text + ": entropy-coded data is damaged (invalid codes, or too few for the picture)";
    }
    return text;
}

}  // namespace mjtool
