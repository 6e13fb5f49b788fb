// SPDX-License-Identifier: BSD-2-Clause
// The front ends' one answer about a frame (inspect.h). Verdict, geometry,
// sampling, path, restart interval, notes and the cause of a refusal are all
// the library's own parse: the check that refuses records why, and the one
// table below only turns that cause into words. Nothing here walks a frame.
#include "api/inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "frame/call_state.h"
#include "frame/frame_driver.h"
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

// ------------------------------------------------------------ names

std::string frame_type_name(int32_t code, int32_t precision) {
    if (code == 0xF7) return "JPEG-LS (SOF55)";
    const std::string n = "(SOF" + std::to_string(code - 0xC0) + ")";
    // Extended and lossless frames name their own sample precision.
    const std::string bits =
        precision != 8 && precision != 0 ? std::to_string(precision) + "-bit " : "";
    switch (code) {
        case 0xC1: return bits + "extended sequential JPEG " + n;
        case 0xC2: return bits + "progressive JPEG " + n;
        case 0xC3: return bits + "lossless JPEG " + n;
        case 0xC9: return bits + "arithmetic coding " + n;
        case 0xCA: return bits + "progressive JPEG with arithmetic coding " + n;
        case 0xCB: return bits + "lossless JPEG with arithmetic coding " + n;
        default: return bits + "hierarchical JPEG " + n;
    }
}

// One component is grey, whatever its factors, within baseline's 1..4.
constexpr const char* GREY_NAME = "grey";

std::string components_problem(int32_t count) {
    if (count == 4) return "CMYK (4 components) is not supported";
    return std::to_string(count) + " components are not supported (1 or 3 expected)";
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

std::string segment_name(int32_t code) {
    switch (code) {
        case 0xC0: return "SOF0";
        case 0xC4: return "DHT";
        case 0xDA: return "SOS";
        case 0xDB: return "DQT";
        case 0xDD: return "DRI";
        case 0xFE: return "COM";
        default: break;
    }
    // Formatted, not concatenated: GCC 12 for s390x warns of a false
    // overlap in "APP" + std::to_string.
    char name[8];
    if (code >= 0xE0 && code <= 0xEF) {
        std::snprintf(name, sizeof name, "APP%d", static_cast<int>(code - 0xE0));
    } else {
        std::snprintf(name, sizeof name, "FF%02X", static_cast<unsigned>(code & 0xFF));
    }
    return name;
}

// ------------------------------------------------------------ what a buffer is

// Signatures of what is handed in instead of a frame. `container`: one that
// holds frames, which a reader of containers gives one by one.
struct signature {
    size_t at;
    std::string_view bytes;
    const char* says;  // what it begins with, and what that likely is
    bool container;
};
using namespace std::string_view_literals;
constexpr signature signatures[] = {
    {0, "RIFF"sv, "RIFF (an AVI file?)", true},
    {0, "\x1A\x45\xDF\xA3"sv, "an EBML header (a Matroska or WebM file?)", true},
    {4, "ftyp"sv, "an MP4 'ftyp' box (an MP4 or QuickTime file?)", true},
    {4, "moov"sv, "a QuickTime 'moov' box (a QuickTime or MP4 file?)", true},
    {4, "mdat"sv, "a QuickTime 'mdat' box (a QuickTime or MP4 file?)", true},
    {4, "wide"sv, "a QuickTime 'wide' box (a QuickTime or MP4 file?)", true},
    {4, "free"sv, "a QuickTime 'free' box (a QuickTime or MP4 file?)", true},
    {4, "skip"sv, "a QuickTime 'skip' box (a QuickTime or MP4 file?)", true},
    {0, "\x89PNG\r\n\x1A\n"sv, "a PNG signature (a PNG image?)", false},
    {0, "GIF8"sv, "GIF8 (a GIF image?)", false},
    {0, "II*\0"sv, "a TIFF header (a TIFF image?)", false},
    {0, "MM\0*"sv, "a TIFF header (a TIFF image?)", false},
};

const signature* find_signature(const uint8_t* d, size_t size) {
    for (const auto& s : signatures) {
        if (size >= s.at + s.bytes.size() &&
            std::memcmp(d + s.at, s.bytes.data(), s.bytes.size()) == 0) {
            return &s;
        }
    }
    return nullptr;
}

// What a buffer without a start of image begins with, in words.
std::string what_it_begins_with(const uint8_t* d, size_t size) {
    if (const signature* s = find_signature(d, size)) return s->says;
    const size_t shown = std::min<size_t>(size, 24);
    bool text = shown > 0;
    for (size_t i = 0; i < shown && text; ++i) {
        text = (d[i] >= 0x20 && d[i] < 0x7F) || d[i] == '\t' || d[i] == '\n' || d[i] == '\r';
    }
    if (text) {
        std::string t(reinterpret_cast<const char*>(d), shown);
        std::replace_if(t.begin(), t.end(), [](char c) { return c < 0x20; }, ' ');
        return "text (\"" + t + (size > shown ? "...\")" : "\")");
    }
    std::string hex;
    for (size_t i = 0; i < std::min<size_t>(size, 4); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", d[i]);
        hex += b;
    }
    return hex + ", and holds no start of image (FF D8)";
}

// ------------------------------------------------------------ causes in words

// What makes each common producer write a frame the library decodes, by
// what is wrong with the frame: the refusal ends with these words, so that
// the tool, the element and the module all teach the same settings. Every
// setting here was tried on a refused frame of that kind, except where a
// comment says otherwise.
enum class remedy : uint8_t {
    none,
    subsampling,     // 4:4:0, 4:1:1 and other factors
    components,      // 2 components, CMYK
    progressive,
    arithmetic,
    lossless,
    precision,       // samples of other than 8 bits (none of the installed encoders writes them)
    wide_tables,     // an 8-bit SOF1: quantisers above 255
    jpeg_ls,
    rgb,             // three components coded as R, G, B
};
struct remedy_words {
    remedy kind;
    const char* words;
};
constexpr remedy_words remedies[] = {
    {remedy::none, ""},
    {remedy::subsampling,
     "to write 4:2:0: FFmpeg -pix_fmt yuvj420p, ImageMagick -sampling-factor 4:2:0, cjpeg -sample "
     "2x2, GStreamer video/x-raw,format=I420 before jpegenc"},
    {remedy::components,
     "to write YCbCr: ImageMagick -colorspace sRGB, FFmpeg -pix_fmt yuvj420p, Pillow "
     "convert(\"RGB\")"},
    {remedy::progressive,
     "to write baseline: cjpeg without -progressive, ImageMagick -interlace none, Pillow without "
     "progressive=True, or jpegtran (re-codes without loss)"},
    {remedy::arithmetic,
     "to write Huffman coding: cjpeg without -arithmetic, or jpegtran (re-codes without loss)"},
    {remedy::lossless, "to write baseline: FFmpeg -c:v mjpeg (not ljpeg), cjpeg without -lossless"},
    {remedy::precision,
     "to write 8-bit samples: cjpeg without -precision, FFmpeg -c:v mjpeg -pix_fmt yuvj420p"},
    {remedy::wide_tables,
     "to write baseline: cjpeg -baseline (below quality 25 its tables need 16 bits)"},
    {remedy::jpeg_ls, "to write baseline: FFmpeg -c:v mjpeg -pix_fmt yuvj420p"},
    {remedy::rgb,
     "to write YCbCr: cjpeg without -rgb, GStreamer video/x-raw,format=I420 before jpegenc"},
};
constexpr bool remedies_in_enum_order() {
    for (size_t i = 0; i < std::size(remedies); ++i) {
        if (static_cast<size_t>(remedies[i].kind) != i) return false;
        if ((i == 0) != std::string_view(remedies[i].words).empty()) return false;
    }
    return true;
}
static_assert(remedies_in_enum_order(), "remedies[i] must hold remedy i, with words");

// The one thing to change first in a frame of an SOFn other than SOF0: the
// process that rules the others out (a lossless frame has no quantisers).
remedy frame_type_remedy(int32_t code, int32_t precision) {
    if (code == 0xF7) return remedy::jpeg_ls;
    const bool hierarchical = (code >= 0xC5 && code <= 0xC7) || code >= 0xCD;
    if ((code & 3) == 3) return remedy::lossless;  // SOF3, SOF7, SOF11, SOF15
    if (precision != 8 && precision != 0) return remedy::precision;
    if (hierarchical) return remedy::none;  // no common encoder writes one
    if (code >= 0xC9) return remedy::arithmetic;
    if (code == 0xC2) return remedy::progressive;
    return code == 0xC1 ? remedy::wide_tables : remedy::none;
}

// What a row's words are filled with: the cause's record and the frame.
struct cause_context {
    const mjframe::refusal_record& why;
    const uint8_t* data;
    size_t size;
};

using name_fn = std::string (*)(const cause_context&);
using remedy_fn = remedy (*)(const mjframe::refusal_record&);

// One row per cause, in the enum's order. `{name}` is the row's namer's
// phrase, `{a}` `{b}` `{c}` the cause's values, `{at}` its offset and
// `{size}` the frame's size. `remedy`: for a frame a producer wrote so on
// purpose, which of its settings writes one the library decodes; none for
// damage.
struct cause_words {
    mjframe::refusal_cause cause;
    const char* words;
    name_fn name;
    remedy_fn remedy = nullptr;
};

using mjframe::refusal_cause;
constexpr cause_words cause_table[] = {
    {refusal_cause::none, "", nullptr},
    {refusal_cause::empty, "empty frame", nullptr},
    {refusal_cause::no_start_of_image, "not a JPEG frame: begins with {name}",
     [](const cause_context& c) { return what_it_begins_with(c.data, c.size); }},
    {refusal_cause::segment_cut,
     "the headers end before the first scan: the {name} segment at byte {at} runs past the end "
     "(frame cut at byte {size})",
     [](const cause_context& c) { return segment_name(c.why.values[0]); }},
    {refusal_cause::frame_type, "{name} is not supported",
     [](const cause_context& c) { return frame_type_name(c.why.values[0], c.why.values[1]); },
     [](const mjframe::refusal_record& r) { return frame_type_remedy(r.values[0], r.values[1]); }},
    {refusal_cause::no_frame_header, "no frame header (SOF0)", nullptr},
    {refusal_cause::component_count, "{name}",
     [](const cause_context& c) { return components_problem(c.why.values[0]); },
     [](const mjframe::refusal_record&) { return remedy::components; }},
    {refusal_cause::sampling, "{name}",
     [](const cause_context& c) {
         // One component: only factors outside baseline's 1..4 are refused.
         if (c.why.values[1] == 0 && c.why.values[2] == 0) {
             return std::string(GREY_NAME) + " sampling (" + std::to_string(c.why.values[0] >> 4) +
                    "x" + std::to_string(c.why.values[0] & 15) + ") is not supported";
         }
         sampling s{};
         for (int i = 0; i < 3; ++i) {
             s.h[i] = c.why.values[i] >> 4;
             s.v[i] = c.why.values[i] & 15;
         }
         return sampling_problem(s);
     },
     // Grey with factors outside 1..4 is damage, not a producer's choice.
     [](const mjframe::refusal_record& r) {
         return r.values[1] == 0 && r.values[2] == 0 ? remedy::none : remedy::subsampling;
     }},
    {refusal_cause::colour_space, "{name} is not supported (components R, G, B, not Y, Cb, Cr)",
     [](const cause_context& c) {
         return std::string(c.why.values[0] == 0 ? "RGB colour (an Adobe APP14 with transform 0)"
                                                 : "RGB colour (component identifiers R, G, B)");
     },
     [](const mjframe::refusal_record&) { return remedy::rgb; }},
    {refusal_cause::second_frame_header,
     "a second frame header (SOF0) at byte {at} changes the frame to {name}, which is not "
     "supported",
     [](const cause_context& c) {
         return c.why.values[0] == 3 ? std::string("another sampling")
                                     : std::to_string(c.why.values[0]) + " components";
     }},
    {refusal_cause::zero_size,
     "a size of {a} x {b}: a width or height of 0 (defined later by DNL) is not supported",
     nullptr},
    {refusal_cause::picture_too_large,
     "a picture of {a} x {b} is too large (planes of at most 1 GiB)", nullptr},
    {refusal_cause::scan_components, "first scan holds {a} of 3 components (not interleaved)",
     nullptr},
    {refusal_cause::table_selector,
     "Huffman table selector above 1 in the first scan (component {a} uses DC table {b}, AC "
     "table {c})",
     nullptr},
    {refusal_cause::no_scan,
     "no entropy-coded data: the frame ends with its headers (at byte {size})", nullptr},
    {refusal_cause::data_unterminated, "entropy-coded data ends early (frame cut at byte {size})",
     nullptr},
    {refusal_cause::restart_missing,
     "restart markers missing ({a} found, {b} expected for an interval of {c} MCUs)", nullptr},
    {refusal_cause::restart_surplus,
     "restart marker {a} at byte {at} is one too many ({b} expected for an interval of {c} MCUs)",
     nullptr},
    {refusal_cause::mcu_tiling, "the MCUs do not tile the planes", nullptr},
    {refusal_cause::entropy_data,
     "entropy-coded data is damaged (invalid codes, or too few for the picture)", nullptr},
    {refusal_cause::memory, "a working buffer could not be allocated", nullptr},
};
static_assert(std::size(cause_table) == mjframe::REFUSAL_CAUSE_COUNT);
constexpr bool table_in_enum_order() {
    for (size_t i = 0; i < std::size(cause_table); ++i) {
        if (static_cast<size_t>(cause_table[i].cause) != i) return false;
        // Every cause but none has words; a row that names has a namer.
        const std::string_view words = cause_table[i].words;
        if ((i != 0 && words.empty()) ||
            (words.find("{name}") != std::string_view::npos) != (cause_table[i].name != nullptr)) {
            return false;
        }
    }
    return true;
}
static_assert(table_in_enum_order(), "cause_table[i] must hold cause i, with words");

std::string words_of(const cause_context& c) {
    const auto index = static_cast<size_t>(c.why.cause);
    if (index >= std::size(cause_table)) return {};
    const cause_words& row = cause_table[index];
    std::string out;
    for (const char* p = row.words; *p != '\0'; ++p) {
        const char* close = *p == '{' ? std::strchr(p, '}') : nullptr;
        if (close == nullptr) {
            out += *p;
            continue;
        }
        const std::string_view key(p + 1, static_cast<size_t>(close - p - 1));
        if (key == "name") {
            out += row.name != nullptr ? row.name(c) : std::string();
        } else if (key == "at") {
            out += std::to_string(c.why.offset);
        } else if (key == "size") {
            out += std::to_string(c.size);
        } else if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'c') {
            out += std::to_string(c.why.values[static_cast<size_t>(key[0] - 'a')]);
        }
        p = close;
    }
    if (row.remedy != nullptr) {
        const remedy kind = row.remedy(c.why);
        if (kind != remedy::none) out += std::string("; ") + remedies[static_cast<size_t>(kind)].words;
    }
    return out;
}

// ------------------------------------------------------------ the answers

// Why the parser chose the tables it did, in the tool's words.
const char* path_reason(mjframe::table_choice c) {
    using mjframe::table_choice;
    switch (c) {
        case table_choice::no_tables: return "no tables";
        case table_choice::standard_tables: return "standard tables";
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

// The code's name and, when there is one, the cause in words.
std::string refusal(int32_t result, const mjframe::refusal_record& why, const uint8_t* data,
                    size_t size) {
    std::string text = mjframe_result_name(result);
    const std::string words = words_of({why, data, size});
    return words.empty() ? text : text + ": " + words;
}

}  // namespace

extern "C" void inspect_frame(size_t data_size, const uint8_t* data, frame_inspection* out) {
    *out = frame_inspection{};
    out->result = DEC_ERR_STREAM;
    if (data_size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        // The entry points take sizes that fit int32_t: the parser never sees it.
        std::snprintf(out->reason, sizeof out->reason, "%s: frame above 2 GB",
                      mjframe_result_name(out->result));
        return;
    }
    // What get_frame_properties does, keeping the parser's records: the
    // path and the factors are the ones decode_frame then works with.
    mjframe::call_state state;
    mjframe::prepare_call_state(state);
    mjframe::header_notes notes{};
    out->result = mjframe::parse_headers(static_cast<int32_t>(data_size), data, state.quant,
                                         state.info, state.huff, state.tables, &notes);
    // Out of memory for the words, the verdict stands without them.
    put_text(mjframe_result_name(out->result), out->reason, sizeof out->reason);
    if (out->result != DEC_OK) {
        try {
            put_text(refusal(out->result, notes.refusal, data, data_size), out->reason,
                     sizeof out->reason);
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
    out->notes = notes.itu601_seen ? static_cast<uint32_t>(INSPECT_NOTE_ITU601) : 0u;
}

extern "C" void explain_decode_result(size_t data_size, const uint8_t* data, int32_t result,
                                      char* text, size_t capacity) {
    try {
        using mjframe::refusal_cause;
        mjframe::refusal_record why{refusal_cause::none, -1, {0, 0, 0}};
        if (result == DEC_OK) {
            // Nothing to explain.
        } else if (result == DEC_ERR_MEMORY) {
            why.cause = refusal_cause::memory;
        } else if (data_size == 0) {
            why.cause = refusal_cause::empty;
        } else if (data_size <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            // decode_frame's own checks, run again up to the MCU decoding:
            // when they all pass, what failed is the entropy-coded data.
            if (mjframe::check_frame(static_cast<int32_t>(data_size), data, why) == DEC_OK &&
                (result == DEC_ERR_STREAM || result == DEC_ERR_FAST_PATH)) {
                why = {refusal_cause::entropy_data, -1, {0, 0, 0}};
            }
        }
        put_text(refusal(result, why, data, data_size), text, capacity);
    } catch (...) {
        put_text(mjframe_result_name(result), text, capacity);
    }
}

extern "C" const char* inspect_container_signature(size_t data_size, const uint8_t* data) {
    if (data_size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return nullptr;
    const signature* s = find_signature(data, data_size);
    return s != nullptr && s->container ? s->says : nullptr;
}

extern "C" void inspect_describe_start(size_t data_size, const uint8_t* data, char* text,
                                       size_t capacity) {
    try {
        if (data_size == 0) {
            put_text("it is empty", text, capacity);
        } else if (data_size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
            put_text("", text, capacity);
        } else {
            put_text("begins with " + what_it_begins_with(data, data_size), text, capacity);
        }
    } catch (...) {
        put_text("", text, capacity);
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
