// SPDX-License-Identifier: BSD-2-Clause
// mjframe_bench: times mjframe against the peer decoders found at build time,
// side by side in one process, on one thread (and frame-parallel on 1..N).
//
// Every contender's output is checked against a reference decode before it
// is timed; a contender that fails a frame is reported and not timed there.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/inspect.h"
#include "base/processor_features.h"
#include "contenders.h"
#include "mjframe.h"

namespace {

using bench::contender;
using bench::frame;
using bench::planes_view;
using clock_type = std::chrono::steady_clock;

// Number of zero bytes load_frame appends behind the file data. They are not counted in the
// frame's size. libavcodec, for one, asks for zeroed padding after a packet because its bit
// readers may fetch past the end.
constexpr int PACKET_PADDING = 64;

// Filled by parse_options, apart from strict, which main takes out of the arguments itself. The
// order of sets matters: the first one also supplies the frame list and the usable contenders of
// the frame-parallel mode.
struct options {
    std::vector<std::pair<std::string, std::vector<std::string>>> sets;  // name, paths
    std::string scaling_list;
    std::vector<std::string> only;
    double seconds = 0.4;     // measured time per contender and frame
    // The measured time is shared among the rounds: with the defaults a batch aims at 0.4 / 9,
    // about 0.044 s. An odd number makes the median an actual sample instead of the mean of two.
    int rounds = 9;           // timed batches per contender and frame; median taken
    double psnr_floor = 30.0;  // dB, against the reference decode
    // Zero leaves the frame-parallel mode out.
    int threads = 0;          // frame-parallel mode on 1..threads
    double parallel_seconds = 1.0;
    std::string csv_path;
    // A negative value means no pinning.
    int pin_cpu = -1;
    bool strict = false;
    std::string note;  // printed in the report header, e.g. the revision
};

void usage() {
    std::fprintf(stderr,
        "usage: mjframe_bench [options] [FRAME.jpg ...]\n"
        "  --list FILE        a set of frames, one file name a line (relative to FILE)\n"
        "  --scaling FILE     a set over frame sizes; adds a linear fit of time per frame\n"
        "  --only A,B         contenders to run (default: all built in)\n"
        "  --time S           measured seconds per contender and frame (default 0.4)\n"
        "  --rounds N         timed batches per contender and frame, median taken (default 9)\n"
        "  --psnr DB          least PSNR against the reference decode (default 30)\n"
        "  --threads N        frame-parallel mode: frames/s on 1..N threads over the first set\n"
        "  --parallel-time S  seconds per thread count (default 1)\n"
        "  --csv FILE         write every measurement as CSV\n"
        "  --cpu K            pin the single-thread runs to CPU K\n"
        "  --note TEXT        printed in the report header (e.g. the revision measured)\n"
        "  --strict           exit with status 2 when any contender fails a frame\n");
}

// Empty parts are dropped, so "a,,b," gives a and b, and an empty text gives no parts. A missing
// separator is clamped to the text's length, which sets start to size + 1 and ends the loop.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(sep, start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Returns nullopt only when the list cannot be opened; a list holding nothing but blank and '#'
// lines gives an empty vector instead. The frames themselves are not opened here.
std::optional<std::vector<std::string>> read_list(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Keeps the trailing slash, so "corpus/main.txt" gives "corpus/" and an entry a.jpg becomes
    // "corpus/a.jpg". A list named without a directory gives an empty prefix, which leaves its
    // entries relative to the working directory.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos
                                         ? 0 : path.find_last_of('/') + 1);
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        paths.push_back(line[0] == '/' ? line : dir + line);
    }
    return paths;
}

// Cuts the directories and the last extension: "corpus/a.b.jpg" becomes "a.b". These stems have
// effects beyond the printout: a list's stem becomes its set name, by which print_goals picks its
// targets, and print_goals also searches frame stems for tags such as "_rst".
std::string stem_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Reads SOF0 for the size and sampling, independently of mjframe, so that
// the peers are set up even when mjframe refuses the frame.
bool read_sof0(frame& f) {
    const uint8_t* d = f.data();
    // Starts behind the two-byte SOI marker, whose value is not looked at.
    int32_t pos = 2;
    // Four bytes must remain, so that the marker and the length field behind it can be read
    // without leaving the data.
    while (pos + 4 <= f.size) {
        if (d[pos] != 0xFF) return false;
        const int marker = d[pos + 1];
        // A marker may be preceded by any number of 0xFF fill bytes; stepping one byte makes the
        // next 0xFF the new candidate start.
        if (marker == 0xFF) { ++pos; continue; }
        // Big-endian, and it counts its own two bytes but not the marker's two. The next segment
        // therefore starts at pos + 2 + length.
        const int length = d[pos + 2] << 8 | d[pos + 3];
        if (marker == 0xC0) {
            // The component count sits behind marker (2), length (2), precision (1), height (2)
            // and width (2), hence offset 9. A count that would lie beyond the data reads as 0 and
            // is refused on the next line.
            const int components = pos + 9 < f.size ? d[pos + 9] : 0;
            if (components != 1 && components != 3) return false;
            // Three components need a length of at least 8 + 3 * 3 = 17, so the segment runs to
            // pos + 18. That covers the furthest byte read below, d[pos + 17].
            if (pos + 2 + length > f.size || length < 8 + 3 * components) return false;
            f.height = d[pos + 5] << 8 | d[pos + 6];
            f.width = d[pos + 7] << 8 | d[pos + 8];
            if (components == 1) {
                f.is_grey = true;
                return true;
            }
            // Each component takes three bytes from offset 10 on: identifier, sampling,
            // quantisation table. The sampling bytes are thus at 11, 14 and 17, with the
            // horizontal factor in the high four bits and the vertical one in the low four; 0x21
            // is two across by one down.
            const int luma = d[pos + 11];
            const bool same = d[pos + 14] == luma && d[pos + 17] == luma;
            f.is_422 = luma == 0x21 && !same;
            // Only the ratio between components decides the subsampling. Three equal factors mean
            // full-size chroma even when they are written as 0x21 or 0x12 instead of 0x11.
            f.is_444 = same && (luma == 0x11 || luma == 0x21 || luma == 0x12);
            return f.is_444 || luma == 0x22 || luma == 0x21;
        }
        if (marker == 0xC4) f.has_dht = true;
        // Entropy-coded data follows the scan header and cannot be walked by segment lengths, so a
        // scan reached before SOF0 ends the search.
        if (marker == 0xDA) return false;
        pos += 2 + length;
    }
    return false;
}

// Returns nullopt both for a file that cannot be opened and for one that read_sof0 does not
// accept; main reports the two cases with one message.
std::optional<frame> load_frame(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    frame f;
    f.name = stem_of(path);
    f.storage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Must be taken before the resize below, or the padding would count as part of the JPEG data
    // handed to the decoders and show up in the KiB column.
    f.size = static_cast<int32_t>(f.storage.size());
    f.storage.resize(f.storage.size() + PACKET_PADDING, 0);
    if (!read_sof0(f)) return std::nullopt;
    return f;
}

// Which decoder mjframe picks for the frame.
std::string decoding_path(const frame& f) {
    // The returned words are used as keys later: print_summary, print_variants and print_goals
    // select frames by comparing them with "fast" and "generic". A "refused" frame matches neither
    // and enters only the "any" summary or a target that names no path.
    frame_inspection in;
    inspect_frame(static_cast<size_t>(f.size), f.data(), &in);
    if (in.result != DEC_OK) return "refused";
    return in.path == INSPECT_PATH_FAST ? "fast" : "generic";
}

// ---- checking ------------------------------------------------------------

// A picture brought to mjframe's output form over the visible area: 4:2:0,
// limited range (luma 16..235, chroma 16..240 around 128), as doubles.
struct canonical_picture {
    int width = 0, height = 0;
    std::vector<double> plane[3];
};

// Turns a decoder's output into a form in which contenders with different chroma layouts and
// sample ranges can be compared sample by sample. Strides are honoured and anything outside the
// visible width and height is ignored, so padding around the picture cannot affect the PSNR. The
// result owns its samples and does not depend on the decoder's buffers afterwards.
canonical_picture canonicalise(const planes_view& view, int width, int height) {
    canonical_picture pic;
    pic.width = width;
    pic.height = height;
    // Rounded up, so that an odd last column or row still has a chroma sample: a width of 5 gives
    // 3 chroma columns.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    // Full-range 0 maps to 16 and 255 to 16 + 219 = 235. The result stays fractional, so the
    // conversion adds no rounding error of its own to the comparison.
    const auto luma = [&](int x) { return view.full_range ? 16.0 + x * 219.0 / 255.0 : x; };
    // Scales around the neutral value, which stays at 128: 255 becomes 128 + 127 * 224 / 255,
    // about 239.6. Limited-range samples pass unchanged.
    const auto chroma = [&](int x) {
        return view.full_range ? 128.0 + (x - 128) * 224.0 / 255.0 : x;
    };
    pic.plane[0].reserve(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) pic.plane[0].push_back(luma(view.plane[0][y * view.stride[0] + x]));
    }
    for (int c = 1; c < 3; ++c) {
        pic.plane[c].reserve(static_cast<size_t>(cw) * ch);
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                int sample;
                // The clamp repeats the last row when the height is odd. With height 5 and y = 2
                // both indices become 4, and the row is averaged with itself, which leaves it
                // unchanged.
                const int r0 = std::min(2 * y, height - 1), r1 = std::min(2 * y + 1, height - 1);
                // Tested first, so that no chroma plane is read for a grey view. 128 is neutral
                // chroma and comes out of the range conversion as 128 in both cases.
                if (view.grey) {
                    sample = 128;
                } else if (view.chroma_full_width) {
                    // 4:4:4 reduced as mjframe does: rows, then columns,
                    // (a + b + 1) >> 1 each time.
                    const int c0 = std::min(2 * x, width - 1), c1 = std::min(2 * x + 1, width - 1);
                    const auto row_mean = [&](int col) {
                        return (view.plane[c][r0 * view.stride[c] + col] +
                                view.plane[c][r1 * view.stride[c] + col] + 1) >> 1;
                    };
                    // Rounding twice is not the same as rounding once. For a column of 0, 0 beside
                    // a column of 0, 1 the row means are 0 and 1 and the result is 1, whereas (0 +
                    // 0 + 0 + 1 + 2) >> 2 would give 0. Using the single-step form would show up
                    // as a false difference from mjframe.
                    sample = (row_mean(c0) + row_mean(c1) + 1) >> 1;
                } else if (view.chroma_full_height) {
                    // 4:2:2 rows halved as mjframe does: (a + b + 1) >> 1.
                    sample = (view.plane[c][r0 * view.stride[c] + x] +
                              view.plane[c][r1 * view.stride[c] + x] + 1) >> 1;
                } else {
                    sample = view.plane[c][y * view.stride[c] + x];
                }
                // The range conversion comes last, on the averaged integer sample; scaling first
                // would change what the roundings above act on.
                pic.plane[c].push_back(chroma(sample));
            }
        }
    }
    return pic;
}

// Least PSNR over the three planes, in dB (infinity for identical pictures).
double psnr(const canonical_picture& a, const canonical_picture& b) {
    // Taking the worst plane keeps an error confined to one chroma plane from being averaged away
    // by a good luma plane.
    double worst = std::numeric_limits<double>::infinity();
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        // Both pictures must come from canonicalise with the same width and height, since a's
        // plane sizes are used to index b as well.
        for (size_t i = 0; i < a.plane[c].size(); ++i) {
            const double d = a.plane[c][i] - b.plane[c][i];
            sum += d * d;
        }
        const double mse = sum / static_cast<double>(a.plane[c].size());
        // A plane without any difference is skipped, which avoids dividing by zero and leaves
        // infinity when all three agree. The peak is 255 although the samples are in limited
        // range. A mean squared error of 1 gives 48.1 dB, and the default floor of 30 dB
        // corresponds to about 65.
        if (mse > 0) worst = std::min(worst, 10.0 * std::log10(255.0 * 255.0 / mse));
    }
    return worst;
}

// ---- timing --------------------------------------------------------------

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Seconds per decode over a batch of n; clears ok on any failed decode.
double time_batch(contender& c, const frame& f, int n, bool& ok) {
    const auto start = clock_type::now();
    bool all = true;
    // The &= on bools does not short-circuit, so all n decodes run even after one fails and the
    // division by n stays right.
    for (int i = 0; i < n; ++i) all &= c.decode(f);
    const double elapsed = seconds_since(start);
    // Only ever clears the flag, so a caller may carry one flag through several batches.
    ok = ok && all;
    return elapsed / n;
}

// Takes its argument by value because it sorts it; the caller's samples keep their order. At least
// one value is required, which holds for run_frame because the number of rounds is clamped to 1 or
// more.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Suited to ratios: 2x on one frame and 0.5x on another average to 1x, and the peer-over-mjframe
// figure is exactly the inverse of the opposite one. The values must be positive, which callers
// ensure by taking only cells that pass timed_ok.
double geomean(const std::vector<double>& values) {
    if (values.empty()) return std::nan("");
    double log_sum = 0;
    for (double v : values) log_sum += std::log(v);
    return std::exp(log_sum / static_cast<double>(values.size()));
}

// Seconds per get_frame_properties call: the header walk alone.
double time_properties(const frame& f, double seconds) {
    int32_t size, height, width, r1, r2, mode;
    int n = 0;
    const auto start = clock_type::now();
    while (n < 3 || seconds_since(start) < seconds) {
        // Sixteen calls per look at the clock, because a header walk is short enough for the clock
        // reading itself to distort the result. The outputs are not used; only the time matters
        // here.
        for (int i = 0; i < 16; ++i) {
            get_frame_properties(f.size, f.data(), &size, &height, &width, &r1, &r2, &mode);
        }
        n += 16;
    }
    return seconds_since(start) / n;
}

// ---- one set of frames on one thread ---------------------------------------

struct cell {
    // Moves from "ok" after the check to a "BAD" or "FAIL" text when the comparison or a later
    // decode goes wrong. The tables print it in place of a time.
    std::string status;  // "ok", or why the contender is not timed on this frame
    // Infinity for the reference itself, for an exact match and when there was nothing to compare
    // with; it stays 0 when the contender gave no picture.
    double psnr_db = 0;
    // Median milliseconds per decode. It stays 0 until the timing has succeeded, and timed_ok
    // relies on that.
    double ms = 0;
};

struct frame_result {
    // Not owned: it points at a frame in main's sets, which has to outlive the results.
    const frame* f = nullptr;
    std::string path;
    double header_us = 0;
    std::vector<cell> cells;  // one per contender
};

// Shows about three significant digits over the usual range: 0.123, 1.23, 12.3.
std::string format_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms < 1 ? "%.3f" : ms < 10 ? "%.2f" : "%.1f", ms);
    return text;
}

double megapixels(const frame& f) { return f.width * static_cast<double>(f.height) * 1e-6; }

// Orders the contenders so that the reference comes first: the most trusted
// peer that is present.
int reference_index(const std::vector<std::string>& names) {
    // Returns an index and leaves the names in their order. The preference is the outer loop, so
    // libyuv becomes the reference only when neither turbojpeg nor ffmpeg is present, wherever it
    // stands in the list. With -1 the outputs go unchecked.
    for (const char* preferred : {"turbojpeg", "ffmpeg", "libyuv"}) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == preferred) return static_cast<int>(i);
        }
    }
    return -1;
}

// Runs in three stages: one checked decode per contender, a calibration of the batch size, then
// the interleaved timing. A contender that drops out of a stage keeps the reason in its cell and
// skips the later ones. names[0] must be mjframe, as main ensures.
frame_result run_frame(const frame& f, const std::vector<std::string>& names, const options& opt) {
    // Fresh decoders for every frame: TurboJPEG and FFmpeg keep the Huffman
    // tables of earlier frames in their handles and apply them to a frame
    // without DHT segments, as a Motion-JPEG stream allows. Within the frame
    // each decodes into the same buffers again and again.
    std::vector<std::unique_ptr<contender>> decoders;
    // The vector stays parallel to names, so a contender that could not be made leaves a null
    // entry. It is marked "not set up" below and its decoder is not touched again.
    for (const auto& n : names) decoders.push_back(bench::make_contender(n));
    frame_result result;
    result.f = &f;
    result.path = decoding_path(f);
    result.header_us = time_properties(f, 0.02) * 1e6;
    result.cells.resize(names.size());

    // Check: decode once with each, compare with the reference decode.
    std::vector<std::optional<canonical_picture>> pictures(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (!decoders[i]) {
            result.cells[i].status = "not set up";
            continue;
        }
        if (!decoders[i]->decode(f)) {
            result.cells[i].status = "FAIL: " + decoders[i]->error();
            continue;
        }
        // Copies the samples out at once, so the later decodes into the same buffers cannot alter
        // the picture kept for comparison.
        pictures[i] = canonicalise(decoders[i]->output(), f.width, f.height);
        result.cells[i].status = "ok";
    }
    int ref = reference_index(names);
    if (ref >= 0 && !pictures[ref]) {
        ref = -1;  // the preferred reference failed; take any other peer that worked
        // Starts at 1 because index 0 is mjframe, which must not become the yardstick for its own
        // check. If no peer produced a picture, ref stays -1.
        for (size_t i = 1; i < names.size() && ref < 0; ++i) {
            if (pictures[i]) ref = static_cast<int>(i);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!pictures[i]) continue;
        // Infinity passes the PSNR floor, so the reference is timed, and without a reference so is
        // each contender that decoded the frame.
        if (ref < 0 || static_cast<int>(i) == ref) {
            result.cells[i].psnr_db = std::numeric_limits<double>::infinity();
            continue;
        }
        result.cells[i].psnr_db = psnr(*pictures[i], *pictures[ref]);
        if (result.cells[i].psnr_db < opt.psnr_floor) {
            char text[96];
            std::snprintf(text, sizeof text, "BAD: %.1f dB against %s", result.cells[i].psnr_db,
                          names[ref].c_str());
            // Replacing "ok" is what keeps this contender out of the timing loop below.
            result.cells[i].status = text;
        }
    }

    // Time: calibrate a batch size per contender, then interleave batches.
    std::vector<size_t> timed;
    std::vector<int> batch(names.size(), 1);
    const double batch_seconds = opt.seconds / opt.rounds;
    for (size_t i = 0; i < names.size(); ++i) {
        if (result.cells[i].status != "ok") continue;
        bool ok = true;
        int n = 0;
        const auto start = clock_type::now();
        // At least two decodes, then until a batch's worth of time or 50 ms has passed, whichever
        // is shorter. Besides giving the time per call, this warms caches and buffers before the
        // first measured batch.
        while (n < 2 || seconds_since(start) < std::min(0.05, batch_seconds)) {
            ok &= decoders[i]->decode(f);
            ++n;
        }
        const double per_call = seconds_since(start) / n;
        // With a batch target of 0.044 s and 2 ms per decode this gives 22 decodes. A frame slower
        // than the target would give 0 and is raised to one decode per batch, so the run may then
        // exceed the requested seconds.
        batch[i] = std::max(1, static_cast<int>(batch_seconds / per_call));
        if (!ok) {
            result.cells[i].status = "FAIL: " + decoders[i]->error() + " (while timing)";
            continue;
        }
        timed.push_back(i);
    }
    std::vector<std::vector<double>> samples(names.size());
    std::vector<bool> ok(names.size(), true);
    for (int r = 0; r < opt.rounds; ++r) {
        for (size_t k = 0; k < timed.size(); ++k) {
            // Rotates the starting contender each round: with three of them the orders are 0 1 2,
            // then 1 2 0, then 2 0 1. Changes in clock speed or background load, and the cache
            // state left by the previous contender, are thereby spread over all of them instead of
            // always hitting the same one.
            const size_t i = timed[(k + r) % timed.size()];
            // A separate bool is needed because elements of a vector<bool> are proxies and cannot
            // bind to the bool& of time_batch.
            bool good = true;
            samples[i].push_back(time_batch(*decoders[i], f, batch[i], good));
            if (!good) ok[i] = false;
        }
    }
    for (size_t i : timed) {
        if (!ok[i]) {
            result.cells[i].status = "FAIL: " + decoders[i]->error() + " (while timing)";
            continue;
        }
        // Reached only when every batch decoded without failure; otherwise ms keeps its 0. The
        // median damps single rounds disturbed by other work on the machine.
        result.cells[i].ms = median(samples[i]) * 1e3;
    }
    return result;
}

// The common gate for tables, summaries, ratios and CSV. Passing it guarantees ms > 0, so the
// divisions by ms in those places are well defined.
bool timed_ok(const cell& c) { return c.status == "ok" && c.ms > 0; }

// Column 0 is mjframe, so the ratio columns start at index 1. A cell without a time shows its
// status text, and ratios that need it show a dash.
void print_table(const std::string& set, const std::vector<frame_result>& results,
                 const std::vector<std::string>& names) {
    std::printf("\n### %s: median ms/frame (megapixels/s)\n\n", set.c_str());
    std::printf("| frame | size | KiB | path | hdr µs |");
    for (const auto& n : names) std::printf(" %s |", n.c_str());
    for (size_t i = 1; i < names.size(); ++i) std::printf(" ×%s |", names[i].c_str());
    std::printf("\n|---|---|--:|---|--:|");
    // One separator per contender plus one per ratio: n + (n - 1) columns. This has to match the
    // two header loops above or the table breaks.
    for (size_t i = 0; i < 2 * names.size() - 1; ++i) std::printf("--:|");
    std::printf("\n");
    for (const auto& r : results) {
        std::printf("| %s | %dx%d | %.0f | %s | %.1f |", r.f->name.c_str(), r.f->width,
                    r.f->height, r.f->size / 1024.0, r.path.c_str(), r.header_us);
        for (const auto& c : r.cells) {
            if (timed_ok(c)) {
                std::printf(" %s (%.0f) |", format_ms(c.ms).c_str(),
                            megapixels(*r.f) / (c.ms * 1e-3));
            } else {
                std::printf(" %s |", c.status.c_str());
            }
        }
        for (size_t i = 1; i < names.size(); ++i) {
            if (timed_ok(r.cells[0]) && timed_ok(r.cells[i])) {
                // Peer time over mjframe time, which equals mjframe's throughput over the peer's:
                // 3 ms against 1.5 ms prints 2.00, and values above 1 mean that mjframe is faster.
                std::printf(" %.2f |", r.cells[i].ms / r.cells[0].ms);
            } else {
                std::printf(" – |");
            }
        }
        std::printf("\n");
    }
}

// mjframe's throughput over each peer's (ratio of medians), per frame class.
void print_summary(const std::string& set, const std::vector<frame_result>& results,
                   const std::vector<std::string>& names) {
    std::printf("\n");
    // "any" is not a path but takes every frame, refused ones included, so its count can exceed
    // the sum of the other two.
    for (const char* path : {"fast", "generic", "any"}) {
        std::vector<std::vector<double>> ratios(names.size());
        std::vector<std::vector<double>> rates(names.size());
        size_t count = 0;
        for (const auto& r : results) {
            if (std::string(path) != "any" && r.path != path) continue;
            ++count;
            for (size_t i = 0; i < names.size(); ++i) {
                // The rate needs only this contender's time, whereas the ratio below needs
                // mjframe's as well. The two geometric means can therefore cover different frames,
                // and dividing two rates need not reproduce the printed ratio.
                if (timed_ok(r.cells[i])) rates[i].push_back(megapixels(*r.f) / (r.cells[i].ms * 1e-3));
                if (i > 0 && timed_ok(r.cells[0]) && timed_ok(r.cells[i])) {
                    ratios[i].push_back(r.cells[i].ms / r.cells[0].ms);
                }
            }
        }
        if (count == 0) continue;
        std::printf("summary %s, %s path (%zu frames): geomean MP/s", set.c_str(), path, count);
        for (size_t i = 0; i < names.size(); ++i) {
            if (rates[i].empty()) continue;
            // The note warns that the mean covers fewer frames than the others on the line and is
            // not directly comparable with them.
            std::printf(" %s %.0f%s", names[i].c_str(), geomean(rates[i]),
                        rates[i].size() < count ? " (not all frames)" : "");
        }
        std::printf("; mjframe over");
        bool any = false;
        for (size_t i = 1; i < names.size(); ++i) {
            if (ratios[i].empty()) continue;
            const auto [lo, hi] = std::minmax_element(ratios[i].begin(), ratios[i].end());
            std::printf("%s %s %.2fx (min %.2fx, max %.2fx)", any ? "," : "", names[i].c_str(),
                        geomean(ratios[i]), *lo, *hi);
            any = true;
        }
        if (!any) std::printf(" – (no peer timed beside it)");
        std::printf("\n");
    }
}

// The least agreement with the reference seen on the set, per contender.
void print_checks(const std::string& set, const std::vector<frame_result>& results,
                  const std::vector<std::string>& names) {
    std::printf("checked %s: least PSNR against the reference decode", set.c_str());
    for (size_t i = 0; i < names.size(); ++i) {
        double least = std::numeric_limits<double>::infinity();
        int failed = 0;
        for (const auto& r : results) {
            // A frame rejected for low PSNR counts as failed and does not lower the printed least
            // value, so that value describes only the frames that were timed.
            if (timed_ok(r.cells[i])) {
                least = std::min(least, r.cells[i].psnr_db);
            } else {
                ++failed;
            }
        }
        std::printf(" %s ", names[i].c_str());
        if (std::isinf(least)) {
            std::printf("%s", failed != 0 ? "–" : names.size() == 1 ? "unchecked (no peer)" : "(reference)");
        } else {
            std::printf("%.1f dB", least);
        }
        if (failed > 0) std::printf(" (%d frames failed)", failed);
        std::printf(i + 1 < names.size() ? "," : "\n");
    }
}

// The set's 1280x720 and 1920x1080 frames, on which the goals are set.
std::vector<frame_result> goal_frames(const std::vector<frame_result>& all) {
    std::vector<frame_result> results;
    for (const auto& r : all) {
        // The results are copied, but their frame pointers still refer to the same frames in main.
        if ((r.f->width == 1280 && r.f->height == 720) || (r.f->width == 1920 && r.f->height == 1080)) {
            results.push_back(r);
        }
    }
    return results;
}

// The -1 for an absent name can be passed straight to ratios_over, which answers it with an empty
// vector.
int index_of(const std::vector<std::string>& names, const char* name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Throughput of contender `of` over contender `peer` (ratio of medians) on
// each frame of a path (nullptr: every frame) where both were timed.
std::vector<double> ratios_over(const std::vector<frame_result>& results, int of, int peer,
                                const char* path) {
    std::vector<double> values;
    if (of < 0 || peer < 0) return values;
    for (const auto& r : results) {
        if (path != nullptr && r.path != path) continue;
        const cell& a = r.cells[static_cast<size_t>(of)];
        const cell& b = r.cells[static_cast<size_t>(peer)];
        // The ratio of times is inverted to give throughput: 2 ms for `of` and 5 ms for `peer`
        // yield 2.5. Frames missing either time are left out, so the result may be shorter than
        // the list or empty, and callers have to check before taking a mean or minimum.
        if (timed_ok(a) && timed_ok(b)) values.push_back(b.ms / a.ms);
    }
    return values;
}

// The kernels the library took on this machine.
const char* kernels_here() {
    // AVX2 is asked of the processor at run time, while the other two are build-time macros. They
    // are used in plain if statements, so they must expand to a value on every target.
    if (mjframe::processor_has_avx2()) return "AVX2";
    if (MJFRAME_USE_SSE2) return "SSE2";
    if (MJFRAME_USE_NEON) return "NEON";
    return "scalar";
}

// One row per mjframe kernel variant and path: its throughput over each
// peer on the goal frames (geometric mean), and over libyuv on its least
// frame; the goals of this round below.
void print_variants(const std::vector<frame_result>& all, const std::vector<std::string>& names) {
    const std::vector<frame_result> results = goal_frames(all);
    // Sets without frames of these two sizes print no variant table at all.
    if (results.empty()) return;
    const char* peers[] = {"turbojpeg", "turbojpeg-fast", "libyuv", "ffmpeg"};
    std::printf("\nKernel variants on the 1280x720 and 1920x1080 frames: mjframe's throughput"
                " over each peer, geometric mean (least frame for the last column)\n\n");
    std::printf("| variant | path | frames |");
    for (const char* p : peers) std::printf(" ×%s |", p);
    std::printf(" least ×libyuv |\n|---|---|--:|--:|--:|--:|--:|--:|\n");
    // The name is the key looked up among the contenders; the label is what the row shows.
    struct variant {
        const char* name;
        std::string label;
    };
    const variant variants[] = {{"mjframe", std::string("mjframe, ") + kernels_here()},
                                {"mjframe-sse2", "mjframe, SSE2 only"}};
    for (const variant& v : variants) {
        const int of = index_of(names, v.name);
        // A variant that is not among the contenders of this run is skipped without a row.
        if (of < 0) continue;
        for (const char* path : {"fast", "generic"}) {
            size_t count = 0;
            for (const auto& r : results) count += r.path == path ? 1 : 0;
            if (count == 0) continue;
            std::printf("| %s | %s | %zu |", v.label.c_str(), path, count);
            for (const char* p : peers) {
                const auto values = ratios_over(results, of, index_of(names, p), path);
                if (values.empty()) {
                    std::printf(" – |");
                } else {
                    std::printf(" %.2f |", geomean(values));
                }
            }
            // The last column shows the worst single frame instead of the mean, so one slow case
            // is not hidden behind good ones.
            const auto least = ratios_over(results, of, index_of(names, "libyuv"), path);
            if (least.empty()) {
                std::printf(" – |\n");
            } else {
                std::printf(" %.2f |\n", *std::min_element(least.begin(), least.end()));
            }
        }
    }
}

// This round's goals, for mjframe as the library runs here: on the main
// set's 1280x720 and 1920x1080 frames per path and peer, on the small set's
// 320x240 and 640x480 frames per path over TurboJPEG, on the restart
// frames of the extra set, and on the 4:4:4 and grey frames of the layouts
// set.
void print_goals(const std::string& set_name, const std::vector<frame_result>& all,
                 const std::vector<std::string>& names) {
    const int self = index_of(names, "mjframe");
    // Prints one line comparing a measured ratio with its target. With least set it takes the
    // lowest frame, otherwise the geometric mean; a null path takes frames of both paths. An empty
    // set of ratios is reported as not measured and does not affect the exit status.
    const auto check = [&](const std::vector<frame_result>& results, const char* label,
                           const char* path, const char* peer, bool least, double goal) {
        const auto values = ratios_over(results, self, index_of(names, peer), path);
        char what[96];
        // A label followed by a path name must bring its own separator, as "small 320x240/640x480,
        // " does; without a path the label runs directly into " over".
        std::snprintf(what, sizeof what, "%s%s over %s, %s", label, path != nullptr ? path : "",
                      peer, least ? "least frame" : "geomean");
        if (values.empty()) {
            std::printf("target %-60s: not measured (peer missing)\n", what);
            return;
        }
        // A development target of this round, not a pass mark: the line
        // compares what ran here with it.
        const double v = least ? *std::min_element(values.begin(), values.end()) : geomean(values);
        std::printf("target %-60s: %.2fx against a target of %.2fx (%s)\n", what, v, goal,
                    v >= goal ? "reached" : "short of it");
    };
    // The set name is the stem of the list file, so targets are printed only for lists called
    // main, small, extra or layouts; other names fall through silently.
    if (set_name == "main") {
        const std::vector<frame_result> results = goal_frames(all);
        struct goal {
            const char* path;
            double turbojpeg, turbojpeg_fast, libyuv, ffmpeg, least_libyuv;
        };
        // One entry per path. The first four numbers are targets for the geometric mean over each
        // peer, the last for the least frame over libyuv. On the fast path the mean over turbojpeg
        // is thus held against 2.45.
        for (const goal& g : {goal{"fast", 2.45, 2.1, 2.3, 3.1, 1.9},
                              goal{"generic", 2.35, 1.85, 2.2, 2.9, 1.8}}) {
            check(results, "", g.path, "turbojpeg", false, g.turbojpeg);
            check(results, "", g.path, "turbojpeg-fast", false, g.turbojpeg_fast);
            check(results, "", g.path, "libyuv", false, g.libyuv);
            check(results, "", g.path, "ffmpeg", false, g.ffmpeg);
            check(results, "", g.path, "libyuv", true, g.least_libyuv);
        }
    } else if (set_name == "small") {
        // On the camera sizes; the 160x120 thumbnails are shown, not set a goal.
        std::vector<frame_result> cameras;
        for (const auto& r : all) {
            if (r.f->width == 320 || r.f->width == 640) cameras.push_back(r);
        }
        check(cameras, "small 320x240/640x480, ", "fast", "turbojpeg", false, 2.8);
        check(cameras, "small 320x240/640x480, ", "generic", "turbojpeg", false, 2.5);
        check(cameras, "small 320x240/640x480, ", "generic", "turbojpeg", true, 2.1);
    } else if (set_name == "extra") {
        std::vector<frame_result> restarts;
        for (const auto& r : all) {
            // Restart frames are recognised by their file name alone; the bitstream is not
            // examined for restart markers.
            if (r.f->name.find("_rst") != std::string::npos) restarts.push_back(r);
        }
        check(restarts, "restart frames", nullptr, "turbojpeg", false, 2.6);
    } else if (set_name == "layouts") {
        // Against TurboJPEG's own planes of the same frames, both paths.
        std::vector<frame_result> full;
        std::vector<frame_result> grey;
        for (const auto& r : all) {
            if (r.f->name.find("_444") != std::string::npos) full.push_back(r);
            if (r.f->name.find("_grey") != std::string::npos) grey.push_back(r);
        }
        check(full, "4:4:4 frames", nullptr, "turbojpeg", false, 2.0);
        check(grey, "grey frames", nullptr, "turbojpeg", false, 2.0);
    }
}

// Least-squares line y = a + b x with its coefficient of determination.
struct line_fit {
    double a, b, r2;
};
// Both vectors must have the same length, and x needs at least two different values, since the
// slope's denominator vanishes otherwise. For x = 1, 2, 3 and y = 3, 5, 7 the sums are 6, 15, 14
// and 34, which gives b = (102 - 90) / (42 - 36) = 2 and a = (15 - 12) / 3 = 1.
line_fit fit(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double a = (sy - b * sx) / n;
    double ss_res = 0, ss_tot = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        ss_res += std::pow(y[i] - (a + b * x[i]), 2);
        ss_tot += std::pow(y[i] - sy / n, 2);
    }
    // When all y are equal there is no variation to explain, and the fit is reported as perfect
    // instead of dividing by zero.
    return {a, b, ss_tot > 0 ? 1.0 - ss_res / ss_tot : 1.0};
}

void print_scaling(const std::vector<frame_result>& results, const std::vector<std::string>& names) {
    std::printf("\n");
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<double> pixels, bytes, ms;
        for (const auto& r : results) {
            if (!timed_ok(r.cells[i])) continue;
            pixels.push_back(megapixels(*r.f));
            bytes.push_back(r.f->size * 1e-6);
            ms.push_back(r.cells[i].ms);
        }
        // Two points always lie on a line, so an R² from fewer than three would say nothing.
        if (ms.size() < 3) {
            std::printf("scaling %s: timed on %zu frames, no fit\n", names[i].c_str(), ms.size());
            continue;
        }
        // Milliseconds per megapixel (megabyte) are nanoseconds per pixel (byte).
        const line_fit by_pixels = fit(pixels, ms);
        // The second fit shows whether time follows the compressed size better than the picture
        // size. The intercept in both is the cost per frame that does not grow with x.
        const line_fit by_bytes = fit(bytes, ms);
        const auto [lo, hi] = std::minmax_element(pixels.begin(), pixels.end());
        // The three vectors are filled together, so a position in pixels also finds the matching
        // time and byte count.
        const size_t first = static_cast<size_t>(lo - pixels.begin());
        const size_t last = static_cast<size_t>(hi - pixels.begin());
        std::printf("scaling %s: %.2f to %.2f ns/pixel; t = %.3f ms + %.2f ns/pixel (R² %.4f);"
                    " t = %.3f ms + %.2f ns/byte (R² %.4f); %.0fx the pixels and %.0fx the bytes"
                    " take %.0fx the time\n",
                    names[i].c_str(), ms[first] / pixels[first], ms[last] / pixels[last],
                    by_pixels.a, by_pixels.b, by_pixels.r2, by_bytes.a, by_bytes.b,
                    by_bytes.r2, pixels[last] / pixels[first], bytes[last] / bytes[first],
                    ms[last] / ms[first]);
    }
}

void write_csv_rows(std::FILE* csv, const std::string& set, const std::vector<frame_result>& results,
                    const std::vector<std::string>& names) {
    // Null means that no CSV was asked for, which lets main call this unconditionally.
    if (csv == nullptr) return;
    for (const auto& r : results) {
        for (size_t i = 0; i < names.size(); ++i) {
            const cell& c = r.cells[i];
            const bool ok = timed_ok(c);
            std::string status = c.status;
            // The fields are written unquoted, and a comma in a decoder's error text would shift
            // the columns behind it.
            std::replace(status.begin(), status.end(), ',', ';');
            // Frames that were not timed are written too, with zeros for the figures and the
            // reason in the status column. An infinite PSNR is written as 99 so that the column
            // stays numeric.
            std::fprintf(csv, "single,%s,%s,%d,%d,%d,%s,%s,1,%.6f,%.3f,%.3f,%s,%.2f\n", set.c_str(),
                         r.f->name.c_str(), r.f->width, r.f->height, r.f->size, r.path.c_str(),
                         names[i].c_str(), ok ? c.ms : 0.0,
                         ok ? megapixels(*r.f) / (c.ms * 1e-3) : 0.0, ok ? 1e3 / c.ms : 0.0,
                         status.c_str(), std::isinf(c.psnr_db) ? 99.0 : c.psnr_db);
        }
    }
}

// ---- frame-parallel mode -------------------------------------------------

// Frames per second with `threads` threads, each with its own decoder and
// buffers, each cycling through the frame list from its own starting frame.
double parallel_rate(const std::string& name, const std::vector<const frame*>& frames,
                     int threads, double seconds, bool& ok) {
    // The threads report in here and then wait for go, so making the decoders and the warm-up stay
    // outside the measured interval.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    // One slot per thread, written once at the end from a local counter. Counting here directly
    // would make the threads contend for the same cache lines while being timed.
    std::vector<long> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto decoder = bench::make_contender(name);
            bool good = decoder != nullptr;
            // The && keeps a null decoder from being called and stops decoding after the first
            // failure.
            for (const frame* f : frames) good = good && decoder->decode(*f);  // warm-up
            if (!good) failed = true;
            // A thread whose decoder failed must report in as well, or the main thread would wait
            // for it forever. It leaves only after go and adds no frames to the total.
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            if (!good) return;
            long n = 0;
            // Staggers the starts so that the threads do not all decode the same frame at once:
            // with 4 threads and 3 frames they begin at 0, 1, 2 and 0.
            size_t k = static_cast<size_t>(t) % frames.size();
            // Relaxed order suffices, as the flag only ends the loop; the counts reach the main
            // thread through join.
            while (!stop.load(std::memory_order_relaxed)) {
                if (!decoder->decode(*frames[k])) failed = true;
                if (++k == frames.size()) k = 0;
                ++n;
            }
            counts[static_cast<size_t>(t)] = n;
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = clock_type::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    // Taken after the joins, because decodes under way when stop is set are still finished and
    // counted. Their time has to be in the divisor too.
    const double elapsed = seconds_since(start);
    ok = !failed;
    long total = 0;
    for (long n : counts) total += n;
    return static_cast<double>(total) / elapsed;
}

void run_parallel(const std::vector<const frame*>& frames, const std::vector<std::string>& names,
                  const std::vector<bool>& usable, const options& opt, std::FILE* csv) {
    // One decoder per thread serves the whole list, so frames without DHT
    // would inherit the tables of the frame before in TurboJPEG and FFmpeg.
    const auto with_dht = std::count_if(frames.begin(), frames.end(),
                                        [](const frame* f) { return f->has_dht; });
    // Lists in which all frames carry the flag, or none does, are run; only a mixture is turned
    // away.
    if (with_dht != 0 && with_dht != static_cast<long>(frames.size())) {
        std::printf("\nframe-parallel mode skipped: the list mixes frames with and without"
                    " Huffman tables\n");
        return;
    }
    double mean_mp = 0;
    for (const frame* f : frames) mean_mp += megapixels(*f);
    mean_mp /= static_cast<double>(frames.size());
    std::printf("\n### frame-parallel: frames/s over %zu frames (mean %.2f MP), one decoder per"
                " thread\n\n| threads |", frames.size(), mean_mp);
    std::vector<size_t> chosen;
    for (size_t i = 0; i < names.size(); ++i) {
        if (usable[i]) {
            chosen.push_back(i);
            std::printf(" %s |", names[i].c_str());
        } else {
            std::printf("\n(%s left out: it failed a frame of the list)", names[i].c_str());
        }
    }
    std::printf("\n|--:|");
    for (size_t k = 0; k < chosen.size(); ++k) std::printf("--:|");
    std::printf("\n");
    std::vector<double> single(names.size(), 0);
    for (int t = 1; t <= opt.threads; ++t) {
        std::printf("| %d |", t);
        for (size_t i : chosen) {
            bool ok = true;
            // The decoders and threads are created anew for each contender and thread count, so
            // nothing carries over from one cell of the table to the next.
            const double fps = parallel_rate(names[i], frames, t, opt.parallel_seconds, ok);
            // Stored before the failure check, so that the later rows have a one-thread figure to
            // divide by even if that run reported a failed decode.
            if (t == 1) single[i] = fps;
            if (!ok) {
                std::printf(" FAIL |");
                continue;
            }
            std::printf(" %.0f (%.1fx) |", fps, fps / single[i]);
            if (csv != nullptr) {
                // The row stands for the whole list, hence the zero sizes and the dash for the
                // path. The ms column is thread time per frame: 4 threads reaching 2000 frames/s
                // give 1e3 * 4 / 2000 = 2 ms. Megapixels per second use the mean frame size of the
                // list.
                std::fprintf(csv, "parallel,parallel,list,0,0,0,-,%s,%d,%.6f,%.3f,%.3f,ok,0\n",
                             names[i].c_str(), t, 1e3 * t / fps, fps * mean_mp, fps);
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\n(in brackets: speed-up over one thread)\n");
}

// ---- report header ---------------------------------------------------------

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            // Skips the colon and the blank behind it. Where no line starts with "model name", the
            // result is "unknown".
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

// The one-minute load average: the other work that shared the machine.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    return in >> first ? first : "unknown";
}

// A false return makes main print the usage text and exit with status 1; asking for help takes the
// same route. Each option handled here takes a value, and for that reason the valueless --strict
// must be removed from argv beforehand.
bool parse_options(int argc, char** argv, options& opt) {
    std::vector<std::string> loose;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            // Advances i of the enclosing loop, so the value is not parsed again as an argument of
            // its own.
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--help" || arg == "-h") return false;
        if (arg[0] != '-') {
            loose.push_back(arg);
            continue;
        }
        if (!(v = value())) {
            std::fprintf(stderr, "%s needs a value\n", arg.c_str());
            return false;
        }
        if (arg == "--list" || arg == "--scaling") {
            auto paths = read_list(*v);
            if (!paths) {
                std::fprintf(stderr, "cannot read %s\n", v->c_str());
                return false;
            }
            // The name "scaling" is fixed whatever the file is called, because main selects the
            // linear fit by it. Sets run in the order in which they were given.
            opt.sets.emplace_back(arg == "--scaling" ? "scaling" : stem_of(*v), *paths);
            if (arg == "--scaling") opt.scaling_list = *v;
        } else if (arg == "--only") {
            opt.only = split(*v, ',');
        } else if (arg == "--time") {
            opt.seconds = std::atof(v->c_str());
        } else if (arg == "--rounds") {
            // At least one round, since the batch time is divided by this number and the median
            // needs a sample.
            opt.rounds = std::max(1, std::atoi(v->c_str()));
        } else if (arg == "--psnr") {
            opt.psnr_floor = std::atof(v->c_str());
        } else if (arg == "--threads") {
            opt.threads = std::atoi(v->c_str());
        } else if (arg == "--parallel-time") {
            opt.parallel_seconds = std::atof(v->c_str());
        } else if (arg == "--csv") {
            opt.csv_path = *v;
        } else if (arg == "--cpu") {
            opt.pin_cpu = std::atoi(v->c_str());
        } else if (arg == "--note") {
            opt.note = *v;
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // Frames named directly form a set of their own that goes to the front, so they, and not the
    // first list, serve the frame-parallel mode.
    if (!loose.empty()) opt.sets.insert(opt.sets.begin(), {"frames", loose});
    // atof returns 0 for text that is not a number, so a mistyped --time ends here as well.
    return !opt.sets.empty() && opt.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--strict") == 0) {
            opt.strict = true;
            // Closes the gap by moving the later arguments down one place. The index is then
            // stepped back so that the argument which moved into this slot is examined too.
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    if (!parse_options(argc, argv, opt)) {
        usage();
        return 1;
    }

    std::vector<std::string> names;
    // The order comes from available_contenders and not from --only, so "--only ffmpeg,mjframe"
    // does not change which column is which.
    for (const auto& n : bench::available_contenders()) {
        if (opt.only.empty() || std::find(opt.only.begin(), opt.only.end(), n) != opt.only.end()) {
            names.push_back(n);
        }
    }
    for (const auto& n : opt.only) {
        if (std::find(names.begin(), names.end(), n) == names.end()) {
            std::fprintf(stderr, "contender %s is not built in (have:", n.c_str());
            for (const auto& a : bench::available_contenders()) std::fprintf(stderr, " %s", a.c_str());
            std::fprintf(stderr, ")\n");
            return 1;
        }
    }
    // Everything after this treats index 0 as mjframe: the ratio columns, the summaries and the
    // choice of a substitute reference.
    if (names.empty() || names[0] != "mjframe") {
        std::fprintf(stderr, "mjframe must be among the contenders\n");
        return 1;
    }

    // Frames stay put from here on: results point into this list.
    std::vector<std::pair<std::string, std::vector<frame>>> sets;
    for (const auto& [set_name, paths] : opt.sets) {
        std::vector<frame> frames;
        for (const auto& p : paths) {
            auto f = load_frame(p);
            if (!f) {
                std::fprintf(stderr, "%s: cannot read it, or not a baseline 4:2:0/4:2:2 frame\n", p.c_str());
                // One bad path ends the run before anything has been timed, instead of leaving a
                // set with a frame silently missing.
                return 1;
            }
            frames.push_back(std::move(*f));
        }
        sets.emplace_back(set_name, std::move(frames));
    }

    if (opt.pin_cpu >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(opt.pin_cpu, &cpus);
        // Failing to pin is only reported; the run goes on unpinned.
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::fprintf(stderr, "cannot pin to CPU %d\n", opt.pin_cpu);
    }

    std::printf("mjframe_bench: CPU %s, %u hardware threads; compiler %s %s; mjframe %s, vector"
                " kernels %s; peers: %s\n",
                cpu_model().c_str(), std::thread::hardware_concurrency(),
#if defined(__clang__)
                "clang",
#else
                "gcc",
#endif
                __VERSION__, MJFRAME_VERSION_STRING, kernels_here(),
                bench::peer_versions().c_str());
    if (!opt.note.empty()) std::printf("%s\n", opt.note.c_str());
    std::printf("load average %s at the start; single thread; per frame and contender %.2f s"
                " in %d interleaved batches, median taken; ×peer = mjframe's throughput over"
                " the peer's; outputs checked against %s at %.0f dB\n",
                load_average().c_str(), opt.seconds, opt.rounds,
                reference_index(names) >= 0 ? names[reference_index(names)].c_str() : "nothing",
                opt.psnr_floor);
    std::printf("peers: turbojpeg = tjDecompressToYUVPlanes (accurate DCT), turbojpeg-fast ="
                " the same with TJFLAG_FASTDCT, libyuv = MJPGToI420, ffmpeg = libavcodec mjpeg"
                " with thread_count 1\n");
    std::fflush(stdout);

    std::FILE* csv = nullptr;
    if (!opt.csv_path.empty()) {
        // Opened before the first measurement, so a path that cannot be written is noticed at once
        // and not after a long run.
        csv = std::fopen(opt.csv_path.c_str(), "w");
        if (csv == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", opt.csv_path.c_str());
            return 1;
        }
        std::fprintf(csv, "mode,set,frame,width,height,bytes,path,contender,threads,ms,mpix_per_s,"
                          "frames_per_s,status,psnr_db\n");
    }

    bool any_failure = false;
    // Cleared for a contender as soon as it misses a time on any frame of the first set, which is
    // the list the frame-parallel mode runs on.
    std::vector<bool> usable_in_first(names.size(), true);
    for (size_t s = 0; s < sets.size(); ++s) {
        const auto& [set_name, frames] = sets[s];
        std::vector<frame_result> results;
        for (const frame& f : frames) {
            results.push_back(run_frame(f, names, opt));
            for (size_t i = 0; i < names.size(); ++i) {
                // This covers decoders that could not be set up, failed decodes and outputs below
                // the PSNR floor alike; under --strict any of them changes the exit status.
                if (!timed_ok(results.back().cells[i])) {
                    any_failure = true;
                    if (s == 0) usable_in_first[i] = false;
                }
            }
            // Progress goes to stderr, which keeps the report on stdout clean when it is
            // redirected.
            std::fprintf(stderr, "  %s done\n", f.name.c_str());
        }
        print_table(set_name, results, names);
        print_summary(set_name, results, names);
        print_checks(set_name, results, names);
        if (set_name != "scaling") {
            print_variants(results, names);
            print_goals(set_name, results, names);
        }
        if (set_name == "scaling") print_scaling(results, names);
        write_csv_rows(csv, set_name, results, names);
        // Each set's report is pushed out as soon as it is complete, so it is already visible
        // while the next set is being timed.
        std::fflush(stdout);
    }

    if (opt.threads > 0) {
        std::printf("\nload average %s before the frame-parallel runs\n", load_average().c_str());
        std::vector<const frame*> list;
        for (const frame& f : sets[0].second) list.push_back(&f);
        // New threads inherit the affinity mask of the thread that creates them. The mask is
        // therefore widened before run_parallel starts its pool, as otherwise all threads would
        // share the one pinned CPU.
        if (opt.pin_cpu >= 0) {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            for (unsigned c = 0; c < std::thread::hardware_concurrency(); ++c) CPU_SET(c, &cpus);
            sched_setaffinity(0, sizeof cpus, &cpus);
        }
        run_parallel(list, names, usable_in_first, opt, csv);
    }
    if (csv != nullptr) std::fclose(csv);
    // Status 2 keeps a failed contender apart from the 1 returned for bad options, unreadable
    // frames or an unwritable CSV. Missing a speed target does not influence it.
    return opt.strict && any_failure ? 2 : 0;
}
