// SPDX-License-Identifier: BSD-2-Clause
// `mjframe decode`: every frame of an input into one of the output formats,
// in named steps.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commands.h"
#include "frame_decode.h"
#include "input/input.h"
#include "output/output.h"
#include "pipeline.h"
#include "signals.h"

namespace mjtool::cli {

namespace {

using clock_type = std::chrono::steady_clock;

// Exit statuses beyond 0 (a clean run), 1 (failure) and 2 (usage error).
constexpr int exit_frames_replaced = 3;  // completed, with --keep-going replacing frames

std::string format_seconds(double s) {
    if (s < 0) s = 0;
    const auto total = static_cast<uint64_t>(s * 10 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ".%" PRIu64, total / 600,
                  total / 10 % 60, total % 10);
    return text;
}

void print_warnings(frame_reader& reader, const char* prefix) {
    for (const auto& w : reader.take_warnings()) std::fprintf(stderr, "%s%s\n", prefix, w.c_str());
}

bool parse_rate(const std::string& text, uint32_t& num, uint32_t& den) {
    unsigned long n = 0, d = 1;
    char sep = 0;
    char tail = 0;
    const int got = std::sscanf(text.c_str(), "%lu%c%lu%c", &n, &sep, &d, &tail);
    if (got == 1 || (got == 3 && (sep == '/' || sep == ':'))) {
        if (n == 0 || d == 0 || n > 1000000 || d > 1000000) return false;
        num = static_cast<uint32_t>(n);
        den = static_cast<uint32_t>(d);
        return true;
    }
    return false;
}

// Progress on a terminal: frames, rate, elapsed and remaining time.
class progress_line {
public:
    progress_line(bool enabled, std::optional<uint64_t> total, const byte_input& in)
        : enabled_(enabled), total_(total), in_(in), start_(clock_type::now()) {}
    // The input is read on another thread: its position here is where the
    // last frame written ends.
    void update(const pipeline_stats& s) {
        if (!enabled_) return;
        const auto now = clock_type::now();
        const uint64_t position = s.input_offset;
        // The bytes left are timed from the first frame on: a --start may
        // have passed most of the file in no time.
        if (!from_) from_ = std::pair(now, position);
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double fps = elapsed > 0 ? static_cast<double>(s.written) / elapsed : 0;
        std::string line = "frame " + std::to_string(s.written);
        double remaining = -1;
        if (total_ && *total_ > 0) {
            line += '/';  // not "/" + ...: GCC 12 misreads that inlined (-Wrestrict)
            line += std::to_string(*total_);
            if (fps > 0 && *total_ > s.written) remaining = static_cast<double>(*total_ - s.written) / fps;
            if (*total_ <= s.written) remaining = 0;
        } else if (const auto size = in_.size(); size && position > from_->second) {
            const double done = static_cast<double>(position - from_->second);
            const double left = static_cast<double>(*size > position ? *size - position : 0);
            remaining = std::chrono::duration<double>(now - from_->first).count() * left / done;
        }
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", fps);
        line += "  " + std::string(rate) + " fps  elapsed " + format_seconds(elapsed);
        if (remaining >= 0) line += "  remaining " + format_seconds(remaining);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        shown_ = true;
    }
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

private:
    bool enabled_;
    std::optional<uint64_t> total_;
    const byte_input& in_;
    clock_type::time_point start_, last_{};
    std::optional<std::pair<clock_type::time_point, uint64_t>> from_;  // time and input offset
    bool shown_ = false;
};

// Frames read ahead of the pipeline and handed to it as if unread; those
// before `start` only as empty placeholders, since it passes over them.
class lookahead_reader final : public frame_reader {
public:
    explicit lookahead_reader(frame_reader& inner) : inner_(inner) { info_ = inner.info(); }
    // Reads the frames before `start` and up to `n` after them; returns how
    // many of those n the input holds.
    size_t read_ahead(uint64_t start, size_t n) {
        std::vector<uint8_t> held;
        if (!sought_) {
            sought_ = true;
            passed_ = read_to(inner_, start, held);
        }
        while (ahead_.size() < n) {
            frame_packet p;
            if (!inner_.next(p)) break;
            if (p.repeat && !held.empty()) {
                // A start on a repeat: the picture it shows, decoded.
                p.data = std::move(held);
                p.repeat = false;
            }
            held = {};
            ahead_.push_back(std::move(p));
        }
        return ahead_.size();
    }
    // The frames passed over come out as a count, not as placeholders.
    uint64_t seek_to(uint64_t index) override {
        if (!sought_) {
            sought_ = true;
            return inner_.seek_to(index);
        }
        return std::exchange(passed_, 0);
    }
    bool next(frame_packet& out) override {
        if (passed_ > 0) {
            --passed_;
            out = frame_packet{};
            return true;
        }
        if (ahead_.empty()) return inner_.next(out);
        out = std::move(ahead_.front());
        ahead_.pop_front();
        return true;
    }

private:
    frame_reader& inner_;
    uint64_t passed_ = 0;
    bool sought_ = false;  // inner_.seek_to() is asked once, before any reading
    std::deque<frame_packet> ahead_;
};

// "out/clip.png" -> "out/clip_%04d.png"
std::string numbered_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t at = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                          ? dot
                          : path.size();
    return path.substr(0, at) + "_%04d" + path.substr(at);
}

// The steps of `decode`. Those that can end the run return its status.

// Where the pictures go and in which format: -o, else standard output when
// it is no terminal; --format, else the name's extension.
std::optional<int> choose_output(decode_options& o, output_format& format) {
    if (o.output.empty()) {
        // Like djpeg: without -o the picture goes to standard output, but
        // never onto a terminal.
        if (::isatty(STDOUT_FILENO)) {
            std::fprintf(stderr, "mjframe: no output: give -o OUT (%s or -), or redirect standard "
                                 "output\n",
                         list_formats([](const auto& f) { return f.extension; }, ", ").c_str());
            return 2;
        }
        o.output.assign(1, '-');  // as above, GCC 12 misreads = "-" (-Wrestrict)
    }
    const std::optional<output_format> chosen =
        o.format.empty() ? format_from_path(o.output) : format_from_name(o.format);
    if (!chosen) {
        std::fprintf(stderr, "mjframe: %s: cannot tell the output format from the name "
                             "(use %s, or --format)\n",
                     o.output.c_str(), list_formats([](const auto& f) { return f.extension; }).c_str());
        return 2;
    }
    format = *chosen;
    const output_format_info& f = format_info(format);
    if (f.one_picture_per_file && o.frames_set && o.frames > 1 && !has_frame_pattern(o.output)) {
        std::fprintf(stderr, "mjframe: %s output of more than one frame needs a pattern such "
                             "as frame_%%04d%s\n", f.title, f.extension);
        return 2;
    }
    if (o.output == "-" && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "mjframe: standard output is a terminal; redirect it or pipe it "
                             "into a player (| ffplay -)\n");
        return 2;
    }
    return std::nullopt;
}

// One file takes one picture: never keep the first frame quietly.
std::optional<int> check_one_picture(const decode_options& o, output_format format,
                                     lookahead_reader& frames) {
    if (format_info(format).one_picture_per_file && o.output != "-" && !o.frames_set &&
        !has_frame_pattern(o.output) && frames.read_ahead(o.start, 2) > 1) {
        std::fprintf(stderr,
                     "mjframe: %s takes one picture and the input has more than one frame%s: give "
                     "a pattern such as %s for each frame, or --frames 1 for the first\n",
                     o.output.c_str(), o.start > 0 ? " from --start on" : "",
                     numbered_name(o.output).c_str());
        return 2;
    }
    return std::nullopt;
}

// The frame rate: --fps, else the container's, else the writer's default.
std::optional<int> writer_options_for(const decode_options& o, output_format format,
                                      const container_info& ci, writer_options& wo) {
    wo.path = o.output;
    wo.input = o.input;
    wo.format = format;
    wo.crop = !o.no_crop;
    if (!o.fps.empty()) {
        if (!parse_rate(o.fps, wo.fps_num, wo.fps_den)) {
            std::fprintf(stderr, "mjframe: --fps %s: expected N or N/D\n", o.fps.c_str());
            return 2;
        }
    } else if (ci.fps_den != 0 && ci.fps_num != 0) {
        wo.fps_num = ci.fps_num;
        wo.fps_den = ci.fps_den;
    }
    return std::nullopt;
}

pipeline_options pipeline_options_for(const decode_options& o) {
    pipeline_options po;
    po.threads = o.threads;
    po.start = o.start;
    if (o.frames_set) po.max_frames = o.frames;
    po.keep_going = o.keep_going;
    po.memory_budget = o.memory;
    po.max_picture_bytes = o.max_picture_size;
    return po;
}

// The frames the run will write, when the headers or --frames tell.
std::optional<uint64_t> expected_frames(const decode_options& o, const container_info& ci) {
    std::optional<uint64_t> total;
    if (ci.frame_count > 0) {
        total = ci.frame_count > o.start ? ci.frame_count - o.start : 0;
        if (o.frames_set) total = std::min(*total, o.frames);
    } else if (o.frames_set) {
        total = o.frames;
    }
    return total;
}

struct decode_run {
    pipeline_stats stats;
    // FFmpeg marks frames it encoded from limited-range input with a
    // CS=ITU601 comment; the library expands nothing, so such levels are
    // squeezed into limited range a second time. One warning per run.
    std::optional<uint64_t> itu601_offset;
};

// Decodes and writes every frame, with the progress line on a terminal.
decode_run decode_all(const decode_options& o, lookahead_reader& frames, frame_writer& writer,
                      byte_input& in, const container_info& ci) {
    decode_run run;
    progress_line progress(!o.quiet && ::isatty(STDERR_FILENO), expected_frames(o, ci), in);
    std::mutex itu601_mutex;
    // Decoded pictures reuse the mappings of earlier ones, within the budget.
    const std::shared_ptr<plane_pool> planes = mjmedia::make_plane_pool(o.memory);
    // The container's frame height tells two fields in a packet from one
    // picture; a bare stream has none.
    const int32_t frame_height = ci.height;
    const packet_decoder decoder = [&](const frame_packet& p) {
        decode_outcome out = decode_packet_into(p, planes, frame_height);
        if (out.result != 0) return out;
        if ((out.notes & INSPECT_NOTE_ITU601) != 0) {
            std::lock_guard lock(itu601_mutex);
            if (!run.itu601_offset || p.offset < *run.itu601_offset) run.itu601_offset = p.offset;
        }
        // PNG compression costs more than decoding: it runs here, on the
        // decoding threads, and the writer only stores the bytes in order.
        writer.encode_ahead(out.pic);
        return out;
    };
    // A run that ends early (a failure, a closed output) must not wait for
    // a silent input to send the rest of a frame.
    std::atomic<bool> abandoned{false};
    in.set_stop([&abandoned] { return abandoned.load() || stop_requested(); });
    pipeline_options po = pipeline_options_for(o);
    po.abandon_input = [&abandoned] { abandoned = true; };
    po.claim = [frame_height](const frame_packet& p) { return claimed_output(p, frame_height); };
    try {
        run.stats = run_pipeline(frames, writer, po, decoder,
                                 [&](const pipeline_stats& s) { progress.update(s); });
        writer.finish();
    } catch (...) {
        progress.clear();
        throw;
    }
    progress.clear();
    return run;
}

// The readers' notes, the frame rate a stream had to assume, ITU601 levels.
void print_notes(const decode_options& o, output_format format, frame_reader& reader,
                 const decode_run& run) {
    const container_info& ci = reader.info();
    print_warnings(reader, "mjframe: warning: ");
    // The readers' notes are the Python module's too; the option is the tool's.
    if (format_info(format).states_rate && o.fps.empty() && ci.fps_den == 0 &&
        ci.format != "JPEG stream") {
        std::fprintf(stderr, "mjframe: note: the input gives no frame rate; the %s "
                             "output says 25 fps (--fps sets another)\n", format_info(format).title);
    }
    if (run.itu601_offset) {
        std::fprintf(stderr,
                     "mjframe: warning: frame at byte offset %" PRIu64 " (the first such): %s\n",
                     *run.itu601_offset, inspect_note_text(INSPECT_NOTE_ITU601));
    }
}

// Whether the input holds a frame after a run's stopping frame that the run
// would have decoded. Without a frame count the input is read one frame
// further; a pipe gets one wait of 100 ms for it (a live source that has
// gone silent is not waited on), and a frame cut there still counts.
bool frames_after_stop(const decode_options& o, const pipeline_stats& stats,
                       const container_info& ci, byte_input& in, frame_reader& frames) {
    const frame_failure& f = *stats.first_failure;
    // The stopping frame's place among the frames the run takes.
    const uint64_t taken_through = f.index >= stats.skipped ? f.index - stats.skipped + 1 : 1;
    if (o.frames_set && taken_through >= o.frames) return false;
    if (stats.taken > taken_through) return true;  // already read, ahead of the stop
    if (ci.frame_count > 0) return ci.frame_count > f.index + 1;
    if (!in.size()) in.set_stop([waited = false]() mutable { return std::exchange(waited, true); });
    frame_packet next;
    return frames.next(next);
}

// A run that wrote nothing, or stopped at a failing frame: its message.
// `more`: frames follow the stopping one (frames_after_stop).
std::optional<int> report_failure(const decode_options& o, const pipeline_stats& stats,
                                  bool more) {
    if (stats.stopped) {
        const frame_failure& f = *stats.first_failure;
        std::fprintf(stderr, "mjframe: frame %" PRIu64 " (byte offset %" PRIu64 ") failed: %s\n",
                     f.index, f.offset, f.message.c_str());
        // --keep-going helps only where it has a frame to decode after this
        // one or a picture to repeat in its place; a lone bad frame gets
        // neither, and the option would only end in "no frame decoded".
        if (more || stats.written > 0) {
            std::fprintf(stderr,
                         "mjframe: stopped after writing %" PRIu64 " frame%s; --keep-going "
                         "replaces failing frames\n",
                         stats.written, stats.written == 1 ? "" : "s");
        }
        return 1;
    }
    if (stats.taken == 0 && o.start > 0) {
        std::fprintf(stderr, "mjframe: --start %" PRIu64 ": the input has %" PRIu64 " frame%s\n",
                     o.start, stats.skipped, stats.skipped == 1 ? "" : "s");
        return 1;
    }
    if (stats.written == 0) {
        if (stats.first_failure) {
            const frame_failure& f = *stats.first_failure;
            std::fprintf(stderr, "mjframe: no frame decoded; %" PRIu64 " failed, the first "
                                 "(frame %" PRIu64 ", byte offset %" PRIu64 ") with %s\n",
                         stats.failed, f.index, f.offset, f.message.c_str());
        } else {
            std::fprintf(stderr, "mjframe: %s: %s\n", o.input.c_str(),
                         no_frame_message(o.input).c_str());
        }
        return 1;
    }
    return std::nullopt;
}

// What was written, how fast, and which frames were replaced.
void print_summary(const decode_options& o, output_format format, const container_info& ci,
                   const pipeline_stats& stats, double seconds) {
    std::string rate;  // a rate means nothing for one frame
    if (stats.written > 1 && seconds > 0) {
        char text[32];
        std::snprintf(text, sizeof text, ", %.1f fps", static_cast<double>(stats.written) / seconds);
        rate = text;
    }
    std::fprintf(stderr,
                 "mjframe: %s (%s) -> %s (%s%s): %" PRIu64 " frame%s %dx%d in %.2f s%s, "
                 "%u thread%s\n",
                 o.input == "-" ? "standard input" : o.input.c_str(), ci.format.c_str(),
                 o.output == "-" ? "standard output" : o.output.c_str(),
                 format_info(format).name, o.no_crop ? ", aligned planes" : "",
                 stats.written, stats.written == 1 ? "" : "s", stats.width, stats.height, seconds,
                 rate.c_str(), o.threads, o.threads == 1 ? "" : "s");
    if (stats.failed > 0) {
        const frame_failure& f = *stats.first_failure;
        std::string by;
        if (stats.grey == stats.failed) {
            by = "grey";
        } else if (stats.grey == 0) {
            by = "the previous picture";
        } else {
            by = "the previous picture (" + std::to_string(stats.grey) +
                 " by grey, before the first good one)";
        }
        std::fprintf(stderr,
                     "mjframe: %" PRIu64 " frame%s failed and %s replaced by %s; the first: frame "
                     "%" PRIu64 " (byte offset %" PRIu64 "): %s\n",
                     stats.failed, stats.failed == 1 ? "" : "s", stats.failed == 1 ? "was" : "were",
                     by.c_str(), f.index, f.offset, f.message.c_str());
    }
}

}  // namespace

int run_decode(decode_options o) {
    output_format format = output_format::y4m;
    if (const auto status = choose_output(o, format)) return *status;
    const auto t0 = clock_type::now();
    auto in = byte_input::open(o.input, stop_requested);
    auto reader = open_frames(*in, o.max_input_size, {.image_name = is_image_file_name(o.input)});
    const container_info& ci = reader->info();
    lookahead_reader frames(*reader);
    if (const auto status = check_one_picture(o, format, frames)) return *status;
    writer_options wo;
    if (const auto status = writer_options_for(o, format, ci, wo)) return *status;
    auto writer = make_writer(wo);

    const decode_run run = decode_all(o, frames, *writer, *in, ci);
    const pipeline_stats& stats = run.stats;
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    // A stop asked for while the input was silent ends the input early:
    // its last frame may be cut, which is no failure of its own.
    if (stats.interrupted || stop_requested()) {
        if (!o.quiet) {
            std::fprintf(stderr, "mjframe: interrupted after writing %" PRIu64 " frames\n",
                         stats.written);
        }
        return 1;  // main ends the process by the signal
    }
    if (!o.quiet) print_notes(o, format, *reader, run);
    const bool more = stats.stopped && frames_after_stop(o, stats, ci, *in, frames);
    if (const auto status = report_failure(o, stats, more)) return *status;
    // Scripts must notice damage: replaced frames give their own status.
    const int status = stats.failed > 0 ? exit_frames_replaced : 0;
    if (!o.quiet) print_summary(o, format, ci, stats, seconds);
    return status;
}

}  // namespace mjtool::cli
