// SPDX-License-Identifier: BSD-2-Clause
// The format table: the one place that names the output formats.
#include <algorithm>
#include <array>

#include "output/common.h"

namespace mjtool {

namespace {

using namespace output;

// Keeps the output formats as rows of one constant table and answers lookups by enum value, file
// name or format name from it. A lookup by enum value indexes the table directly, so the row order
// has to follow the enum, which a compile-time check holds. make_writer takes the row of the
// chosen format and calls its factory.
constexpr std::array format_table{
    output_format_info{output_format::y4m, "y4m", ".y4m", "YUV4MPEG2", "", true, false, true,
                       make_y4m_writer},
    output_format_info{output_format::yuv, "yuv", ".yuv", "raw I420", "", false, false, false,
                       make_yuv_writer},
    output_format_info{output_format::png, "png", ".png", "PNG",
                       " (one frame, or a pattern such as frame_%04d.png numbered by input frame)",
                       false, true, false, make_png_writer},
};

// Swapping the yuv and png rows stops the build: row 1 would then hold png, whose value is 2.
constexpr bool table_is_whole() {
    size_t standard = 0;
    for (size_t i = 0; i < format_table.size(); ++i) {
        if (static_cast<size_t>(format_table[i].format) != i) return false;
        standard += format_table[i].standard_output ? 1 : 0;
    }
    return standard == 1;
}
static_assert(table_is_whole(), "one entry per output_format, in its order; one for \"-\"");

// Lowers the ASCII capitals of `s` only, so `suffix` must be lower case: "CLIP.Y4M" ends with
// ".y4m". The size test keeps the backward walk inside `s`.
bool ends_with(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), s.rbegin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
}

}  // namespace

std::span<const output_format_info> output_formats() { return format_table; }

// The index is not checked: `format` must be an enumerator that has a row.
const output_format_info& format_info(output_format format) {
    return format_table[static_cast<size_t>(format)];
}

std::optional<output_format> format_from_path(const std::string& path) {
    for (const output_format_info& f : format_table) {
        if (path == "-" ? f.standard_output : ends_with(path, f.extension)) return f.format;
    }
    return std::nullopt;
}

// Case matters here, unlike in the extension: "PNG" gives nullopt.
std::optional<output_format> format_from_name(const std::string& name) {
    for (const output_format_info& f : format_table) {
        if (name == f.name) return f.format;
    }
    return std::nullopt;
}

std::string list_formats(const std::function<std::string(const output_format_info&)>& item,
                         const char* last) {
    std::string s;
    for (size_t i = 0; i < format_table.size(); ++i) {
        // With three rows the separators are ", " and then `last`, as in "y4m, yuv or png".
        if (i > 0) s += i + 1 == format_table.size() ? last : ", ";
        s += item(format_table[i]);
    }
    return s;
}

std::unique_ptr<frame_writer> make_writer(const writer_options& options) {
    return format_info(options.format).make(options);
}

}  // namespace mjtool
