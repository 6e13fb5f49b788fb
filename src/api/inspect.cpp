// SPDX-License-Identifier: BSD-2-Clause
// The front ends' one answer about a frame (inspect.h). Verdict, geometry,
// sampling, path and restart interval are the library's own parse. The walk
// below reads the frame's segments by their lengths, as the parser does (an
// APPn or COM segment is passed over whole, so an Exif thumbnail is never
// taken for the frame), and only finds words for a verdict the library gave.
#include "api/inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/byte_loads.h"
#include "frame/call_state.h"
#include "mjframe.h"
#include "mjframe_helpers.h"
#include "parse/headers.h"

namespace {

// ------------------------------------------------------------ sampling

struct sampling {
    int h[3], v[3];
};

// Samplings by the name users know them by. `taken`: the library decodes
// it; a sampling that is not taken is refused with its name.
struct sampling_name {
    sampling factors;
    const char* name;
    bool taken;
};
constexpr sampling_name sampling_names[] = {
    {{{2, 1, 1}, {2, 1, 1}}, "4:2:0", true},
    {{{2, 1, 1}, {1, 1, 1}}, "4:2:2", true},
    // FFmpeg's yuvj422p: luma 2x2, chroma 1x2, in the 16 x 16 MCU of 4:2:0.
    {{{2, 1, 1}, {2, 2, 2}}, "4:2:2 (luma 2x2, chroma 1x2, FFmpeg's layout)", true},
    // 4:4:4 in the MCUs encoders write it in: 8 x 8, 16 x 8 and FFmpeg's 8 x 16.
    {{{1, 1, 1}, {1, 1, 1}}, "4:4:4", true},
    {{{2, 2, 2}, {1, 1, 1}}, "4:4:4", true},
    {{{1, 1, 1}, {2, 2, 2}}, "4:4:4", true},
    {{{1, 1, 1}, {2, 1, 1}}, "4:4:0", false},
    {{{4, 1, 1}, {1, 1, 1}}, "4:1:1", false},
};
// The first two rows name get_frame_properties' modes 0 and 1.
static_assert(std::string_view(sampling_names[0].name) == "4:2:0" && sampling_names[0].taken);
static_assert(std::string_view(sampling_names[1].name) == "4:2:2" && sampling_names[1].taken);

bool same_factors(const sampling& a, const sampling& b) {
    return std::equal(a.h, a.h + 3, b.h) && std::equal(a.v, a.v + 3, b.v);
}

const sampling_name* find_sampling(const sampling& s) {
    for (const auto& n : sampling_names) {
        if (same_factors(n.factors, s)) return &n;
    }
    return nullptr;
}

std::string factors_text(const sampling& s) {
    std::string t;
    for (int i = 0; i < 3; ++i) {
        t += (i ? ", " : "") + std::to_string(s.h[i]) + "x" + std::to_string(s.v[i]);
    }
    return t;
}

// Empty for a sampling the library takes.
std::string sampling_problem(const sampling& s) {
    const sampling_name* known = find_sampling(s);
    if (known != nullptr && known->taken) return {};
    const std::string factors = " sampling (" + factors_text(s) + ") is not supported";
    if (known != nullptr) return known->name + factors;
    if (s.h[0] == s.h[1] && s.h[1] == s.h[2] && s.v[0] == s.v[1] && s.v[1] == s.v[2]) {
        return "4:4:4" + factors;  // equal factors above 1 mean no subsampling either
    }
    return "the" + factors;
}

// ------------------------------------------------------------ the walk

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

// One component is grey, whatever its factors, within baseline's 1..4.
constexpr const char* GREY_NAME = "grey";

std::string components_problem(int count) {
    if (count == 4) return "CMYK (4 components) is not supported";
    return std::to_string(count) + " components are not supported (1 or 3 expected)";
}

std::string grey_problem(const sampling& s) {
    if (s.h[0] >= 1 && s.h[0] <= 4 && s.v[0] >= 1 && s.v[0] <= 4) return {};
    return std::string(GREY_NAME) + " sampling (" + std::to_string(s.h[0]) + "x" +
           std::to_string(s.v[0]) + ") is not supported";
}

// The layout of a frame the parser took, by name.
const char* layout_name(const mjframe::frame_info& info) {
    if (info.layout == mjframe::MCU_GREY) return GREY_NAME;
    sampling factors{};
    for (size_t k = 0; k < 3; ++k) {
        factors.h[k] = info.h_factor[k];
        factors.v[k] = info.v_factor[k];
    }
    // Every sampling the parser takes has a name; should one be missing,
    // the library's own mode names it.
    const sampling_name* known = find_sampling(factors);
    return known != nullptr && known->taken ? known->name
                                            : sampling_names[info.sampling_mode == 0 ? 0 : 1].name;
}

struct header_look {
    // The first thing in the frame that the library does not take, as a
    // phrase; empty when the walk found nothing wrong.
    std::string problem;
    sampling factors{};  // of the frame header, when one was read
    int components = 0;  // of the frame header, when one was read
    bool sof_read = false;
    uint32_t notes = 0;
};

// `headers_only`: stop at the first scan (enough for the notes and the
// sampling, and cheap).
header_look look_at_headers(const uint8_t* d, size_t size, bool headers_only) {
    header_look look;
    auto cut = [&](const char* what) {
        return std::string(what) + " (frame cut at byte " + std::to_string(size) + ")";
    };
    if (size < 2 || d[0] != 0xFF || d[1] != 0xD8) {
        look.problem = "no start of image (FF D8) at the start of the frame";
        return look;
    }
    sampling& samp = look.factors;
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
        const uint32_t length = mjframe::load_be16(d + pos);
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
                look.notes |= INSPECT_NOTE_ITU601;
            }
        } else if (code == 0xDD && seg_len >= 2) {
            restart_interval = mjframe::load_be16(seg);
        } else if (sof && !look.sof_read) {
            if (code != 0xC0) {
                look.problem = sof_problem(code);
                return look;
            }
            if (seg_len < 6) {
                look.problem = "the frame header (SOF0) is too short";
                return look;
            }
            if (seg[0] != 8) {
                look.problem = std::to_string(seg[0]) + "-bit samples are not supported (8 expected)";
                return look;
            }
            height = mjframe::load_be16(seg + 1);
            width = mjframe::load_be16(seg + 3);
            const int count = seg[5];
            if (width == 0 || height == 0) {
                look.problem = height == 0 ? "a height of 0 (defined later by DNL) is not supported"
                                           : "a width of 0";
                return look;
            }
            if (count != 3 && count != 1) {
                look.problem = components_problem(count);
                return look;
            }
            if (seg_len < 6 + 3 * static_cast<size_t>(count)) {
                look.problem = "the frame header (SOF0) is too short for its " +
                               std::to_string(count) + (count == 1 ? " component" : " components");
                return look;
            }
            for (int i = 0; i < count; ++i) {
                samp.h[i] = seg[7 + 3 * i] >> 4;
                samp.v[i] = seg[7 + 3 * i] & 15;
            }
            look.components = count;
            look.sof_read = true;
            look.problem = count == 1 ? grey_problem(samp) : sampling_problem(samp);
            if (!look.problem.empty()) return look;
        } else if (code == 0xDA) {
            if (headers_only) return look;
            if (!look.sof_read) {
                look.problem = "no frame header (SOF0) before the first scan";
                return look;
            }
            const int count = seg_len >= 1 ? seg[0] : 0;
            if (count != look.components) {
                look.problem = "first scan holds " + std::to_string(count) + " of " +
                               std::to_string(look.components) + " components" +
                               (count < look.components ? " (not interleaved)" : "");
                return look;
            }
            if (seg_len < 1 + 2 * static_cast<size_t>(count)) {
                look.problem = "the scan header is too short for its " + std::to_string(count) +
                               (count == 1 ? " component" : " components");
                return look;
            }
            for (int i = 0; i < count; ++i) {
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
    // A single-component scan is not interleaved: one block per MCU.
    const bool grey = look.components == 1;
    const int hmax = grey ? 1 : std::max({samp.h[0], samp.h[1], samp.h[2]});
    const int vmax = grey ? 1 : std::max({samp.v[0], samp.v[1], samp.v[2]});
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

// ------------------------------------------------------------ the answers

// Why the parser chose the tables it did, in the tool's words.
const char* path_reason(mjframe::table_choice c) {
    using mjframe::table_choice;
    switch (c) {
        case table_choice::no_tables: return "no tables";
        case table_choice::standard_tables: return "standard tables";
        case table_choice::avi1: return "AVI1";
        case table_choice::avi1_replaced: return "AVI1, own tables replaced";
        case table_choice::own_tables: return "own tables";
        case table_choice::own_selectors: return "own table selectors";
    }
    return "own tables";
}

void put_text(std::string_view s, char* text, size_t capacity) {
    if (capacity == 0) return;
    const size_t n = std::min(s.size(), capacity - 1);
    std::memcpy(text, s.data(), n);
    text[n] = '\0';
}

// `decoding`: the code came from decode_frame, so headers in order leave the
// entropy-coded data to blame.
std::string refusal(const uint8_t* data, size_t size, int32_t result, bool decoding) {
    std::string text = mjframe_result_name(result);
    if (result == DEC_ERR_MEMORY) return text + ": a working buffer could not be allocated";
    const header_look look = look_at_headers(data, size, false);
    if (!look.problem.empty()) return text + ": " + look.problem;
    if (decoding && (result == DEC_ERR_FAST_PATH || result == DEC_ERR_STREAM)) {
        // Headers, extent and restart markers are all in order: what is left
        // is the Huffman-coded data itself.
        return text + ": entropy-coded data is damaged (invalid codes, or too few for the picture)";
    }
    return text;
}

}  // namespace

extern "C" void inspect_frame(size_t data_size, const uint8_t* data, frame_inspection* out) {
    *out = frame_inspection{};
    out->result = DEC_ERR_STREAM;
    if (data_size == 0 || data_size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        std::snprintf(out->reason, sizeof out->reason, "%s: %s", mjframe_result_name(out->result),
                      data_size == 0 ? "empty frame" : "frame above 2 GB");
        return;
    }
    // What get_frame_properties does, keeping the parser's records: the
    // path and the factors are the ones decode_frame then works with.
    mjframe::call_state state;
    mjframe::prepare_call_state(state);
    out->result = mjframe::parse_headers(static_cast<int32_t>(data_size), data, state.quant,
                                         state.info, state.huff, state.tables);
    // Out of memory for the words, the verdict stands without them.
    put_text(mjframe_result_name(out->result), out->reason, sizeof out->reason);
    if (out->result != DEC_OK) {
        try {
            put_text(refusal(data, data_size, out->result, false), out->reason, sizeof out->reason);
        } catch (...) {
        }
        return;
    }
    const mjframe::frame_info& info = state.info;
    const mjframe::frame_geometry geometry = mjframe::geometry_of(info);
    out->width = info.comp_width[0];
    out->height = info.comp_height[0];
    out->sampling_mode = info.sampling_mode;
    out->buffer_size = geometry.buffer_size;
    out->aligned_width = geometry.aligned_width;
    out->aligned_height = geometry.aligned_height;
    out->sampling = layout_name(info);
    out->path =
        mjframe::uses_standard_tables(state.tables) ? INSPECT_PATH_FAST : INSPECT_PATH_GENERIC;
    out->path_reason = path_reason(state.tables);
    out->restart_interval = std::max(info.restart_interval, 0);
    try {
        out->notes = look_at_headers(data, data_size, true).notes;
    } catch (...) {
    }
}

extern "C" void explain_decode_result(size_t data_size, const uint8_t* data, int32_t result,
                                      char* text, size_t capacity) {
    try {
        if (result == DEC_OK) {
            put_text(mjframe_result_name(result), text, capacity);
        } else {
            put_text(refusal(data, data_size, result, true), text, capacity);
        }
    } catch (...) {
        put_text(mjframe_result_name(result), text, capacity);
    }
}

extern "C" const char* inspect_note_text(uint32_t note) {
    switch (note) {
        case INSPECT_NOTE_ITU601:
            return "FFmpeg's CS=ITU601 comment: the levels are limited range already, and the "
                   "output compresses the range again; re-encode from full-range input (e.g. "
                   "-pix_fmt yuvj420p)";
        default: return nullptr;
    }
}
