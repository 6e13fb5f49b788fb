// SPDX-License-Identifier: BSD-2-Clause
// Output side of the tool: YUV4MPEG2, raw I420 and PNG, one writer each
// (tools/output/), chosen from one format table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frame_decode.h"

namespace mjtool {

struct output_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The reader of a pipe went away (EPIPE): the run ends quietly.
struct output_closed : output_error {
    using output_error::output_error;
};

enum class output_format { y4m, yuv, png };

struct writer_options {
    std::string path;  // "-" for standard output
    // The input ("-" for standard input, empty for none): an output naming
    // the same file, by any path, is refused before anything is written.
    std::string input;
    output_format format = output_format::y4m;
    bool crop = true;  // visible size; false keeps the aligned planes
    uint32_t fps_num = 25, fps_den = 1;
};

class frame_writer {
public:
    virtual ~frame_writer() = default;
    // `index` is the frame's index in the input, used by file-name patterns.
    // Throws output_error.
    virtual void write(const picture& p, uint64_t index) = 0;
    // Flushes and closes; throws output_error when anything failed to write.
    virtual void finish() = 0;
    // Streams of one picture size (y4m, yuv) need every frame alike.
    virtual bool fixed_geometry() const = 0;
    // Width and height of `p` as written: visible or aligned.
    virtual std::pair<int32_t, int32_t> output_size(const picture& p) const = 0;
    // The most frames this output takes (one for a PNG without a pattern).
    virtual std::optional<uint64_t> frame_limit() const { return std::nullopt; }
    // The costly part of writing `p` (PNG compression), done ahead on the
    // thread that decoded it, into p.encoded; write() then only stores the
    // bytes. Thread-safe; the bytes are those write() alone would produce.
    virtual void encode_ahead(picture&) const {}
    // The most bytes encode_ahead() holds for a picture of `plane_bytes`,
    // counted with the frames in flight.
    virtual uint64_t encoded_claim(uint64_t plane_bytes) const {
        (void)plane_bytes;
        return 0;
    }
};
// Checks the output now, so that an unwritable path fails before decoding.
// A regular file is written to a temporary file in the same folder and
// renamed over the target by finish() once a frame is in it, so that the
// previous file stays as it was until then: a run that writes no frame, or
// fails writing, leaves it untouched and no file behind. A writer destroyed
// without finish() after frames were written (an exception mid-run) keeps
// them, as finish() does, unless writing itself failed. Each PNG file goes
// through its own temporary file, so none is ever seen truncated. Other
// outputs (standard output, devices, pipes) are written directly, opened at
// the first frame.
std::unique_ptr<frame_writer> make_writer(const writer_options& options);

// One output format, as the command line names, describes and checks it.
struct output_format_info {
    output_format format;
    const char* name;       // for --format
    const char* extension;  // of the file names that choose it, lower case
    const char* title;      // for the help and the messages
    const char* name_help;  // said after the extension in --output's help, may be ""
    bool standard_output;   // what "-" writes
    bool one_picture_per_file;  // more frames need a file-name pattern
    bool states_rate;       // the stream says a frame rate (--fps)
    std::unique_ptr<frame_writer> (*make)(const writer_options& options);
};
// The formats in the order the help lists them; every output_format once.
std::span<const output_format_info> output_formats();
const output_format_info& format_info(output_format format);

// From the file name: "-" is the standard output's format, else the
// extension, in any case.
std::optional<output_format> format_from_path(const std::string& path);
std::optional<output_format> format_from_name(const std::string& name);
// The formats' words joined as "a, b or c", each made by `item`; `last`
// goes before the last one (" or ", or ", " for a plain list).
std::string list_formats(const std::function<std::string(const output_format_info&)>& item,
                         const char* last = " or ");

// Building blocks, exposed for tests.
std::string y4m_header(int32_t width, int32_t height, uint32_t fps_num, uint32_t fps_den);
// Appends Y, U, V of `p`, cropped to the visible size (chroma rounded up) or
// the whole aligned planes.
void append_i420(const picture& p, bool crop, std::vector<uint8_t>& out);
// RGB, 3 bytes per pixel, BT.601 limited-range coefficients. Chroma is
// upsampled by a triangle filter, as JPEG sites it (between luma samples):
// each output sample takes 3/4 of the nearer chroma sample and 1/4 of the
// farther one across, and likewise down; edges repeat the last sample.
std::vector<uint8_t> to_rgb(const picture& p, bool crop, int32_t& width, int32_t& height);
// Whether `path` holds one printf-style integer conversion (%d, %4d, %04d).
// Throws output_error for any other '%' use except "%%".
bool has_frame_pattern(const std::string& path);
std::string expand_frame_pattern(const std::string& pattern, uint64_t index);
// The PNG file of `p` (the RGB of to_rgb, converted a row at a time).
// Throws output_error when libpng fails, std::bad_alloc without memory.
std::vector<uint8_t> encode_png(const picture& p, bool crop);

}  // namespace mjtool
