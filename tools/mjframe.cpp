// SPDX-License-Identifier: BSD-2-Clause
// mjframe: command-line front end of the library. `info` reports what the
// library makes of each frame of an input (info.cpp); `decode` turns an AVI
// file, a Motion-JPEG stream or a single frame into one of the formats of
// tools/output/ (decode.cpp). Here: the options, their help, and main().
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "input/input.h"
#include "output/output.h"
#include "signals.h"

#ifndef MJFRAME_VERSION
#define MJFRAME_VERSION "unknown"
#endif

namespace {

using namespace mjtool;
using namespace mjtool::cli;

// One line of usage after a usage error, for the command that was given.
const char* usage_line(bool decode, bool info) {
    if (decode) return "usage: mjframe decode INPUT [-o OUTPUT] [options]; mjframe decode --help lists them";
    if (info) return "usage: mjframe info INPUT... [--per-frame] [--decode]; mjframe info --help lists the options";
    return "usage: mjframe decode INPUT [-o OUTPUT] [options] | mjframe info INPUT...; mjframe --help for more";
}

// The first word that is not a global option or its value, when it names no
// command: `mjframe clip.avi` is a common slip.
const char* stray_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-j" || a == "--threads") {
            ++i;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') continue;
        return a == "info" || a == "decode" ? nullptr : argv[i];
    }
    return nullptr;
}

// --frames takes a count: "0" is refused in words, not with a range that
// ends in a 300-digit number.
const CLI::Validator at_least_one(
    [](std::string& value) -> std::string {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
            return "expected a whole number, got '" + value + "'";
        }
        if (value.find_first_not_of('0') == std::string::npos) return "must be at least 1";
        return {};
    },
    "N >= 1");

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mjframe: decode Motion-JPEG frames (baseline JPEG, 4:2:0 or 4:2:2) to I420"};
    app.set_version_flag("--version", std::string("mjframe ") + MJFRAME_VERSION);
    app.require_subcommand(1);
    // Options of the main command are also taken after a subcommand's own
    // (mjframe -j 4 decode ... and mjframe decode ... -j 4 alike).
    app.fallthrough();

    decode_options d;
    d.threads = std::max(1u, std::thread::hardware_concurrency());
    bool quiet = false;
    app.add_option("-j,--threads", d.threads, "Decoding threads (default: all cores)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("-q,--quiet", quiet,
                 "Errors only: no progress line, summary, warnings or notes");

    info_options io;
    auto* info_cmd = app.add_subcommand(
        "info", "Report each frame's size, sampling, restart interval, decoding path and buffer "
                "size (a summary for streams); exit status 1 when a frame is refused");
    info_cmd->add_option("INPUT", io.inputs,
                         "JPEG file, Motion-JPEG stream, AVI, MP4/QuickTime, Matroska file or -")
        ->required();
    info_cmd->add_flag("--per-frame", io.per_frame, "One line per frame instead of a summary");
    info_cmd->add_flag("--decode", io.decode, "Also decode every frame and report failures");

    auto* decode_cmd = app.add_subcommand(
        "decode", "Decode every frame of INPUT to OUTPUT (" +
                      list_formats([](const auto& f) { return f.title; }) + ")");
    decode_cmd->add_option("INPUT", d.input,
                           "JPEG file, Motion-JPEG stream, AVI, MP4/QuickTime, Matroska file or -")
        ->required();
    decode_cmd->add_option("-o,--output", d.output,
                           "Output: " +
                               list_formats([](const auto& f) {
                                   return std::string(f.extension) + f.name_help;
                               }, ", ") +
                               " or - (" + format_info(*format_from_path("-")).title +
                               "); default: standard output when it is not a terminal");
    std::vector<std::string> format_names;
    for (const output_format_info& f : output_formats()) format_names.emplace_back(f.name);
    decode_cmd->add_option("-f,--format", d.format, "Output format, instead of the extension")
        ->check(CLI::IsMember(format_names));
    auto* frames_opt = decode_cmd->add_option("--frames", d.frames, "Decode at most N frames")
                           ->check(at_least_one);
    decode_cmd->add_option("--start", d.start, "Skip the first N frames of the input");
    std::string rate_formats;  // those that state a frame rate
    for (const output_format_info& f : output_formats()) {
        if (f.states_rate) rate_formats += (rate_formats.empty() ? "" : ", ") + std::string(f.title);
    }
    decode_cmd->add_option("--fps", d.fps,
                           "Frame rate for " + rate_formats +
                               " as N or N/D (default: the container's, else 25)");
    decode_cmd->add_flag("--keep-going", d.keep_going,
                         "Replace a failing frame by the last good one (grey before the first) "
                         "and go on; exit status 3 when a frame was replaced");
    decode_cmd->add_flag("--no-crop", d.no_crop,
                         "Keep the planes at their aligned size (whole MCUs)");
    decode_cmd->add_option("--memory", d.memory,
                           "Budget for frames in flight, compressed and decoded, e.g. 2G "
                           "(default: a quarter of physical memory, here " +
                               std::to_string(d.memory >> 20) +
                               " MiB); one frame is always let through")
        ->transform(CLI::AsSizeValue(false));
    decode_cmd->add_option("--max-input-size", d.max_input_size,
                           "Refuse a frame of more compressed bytes than this, e.g. 64M; a "
                           "stream's frame without an end is cut there (default: " +
                               std::to_string(max_frame_bytes >> 20) + "M)")
        ->transform(CLI::AsSizeValue(false));
    decode_cmd->add_option("--max-picture-size", d.max_picture_size,
                           "Refuse a frame whose decoded picture (its I420 buffer) would exceed "
                           "this many bytes, before anything is allocated for it, e.g. 256M "
                           "(default: no bound but the library's, planes of at most 1 GiB)")
        ->transform(CLI::AsSizeValue(false));
    // The name before the two quantities had names of their own; scripts
    // still pass it. Not in the help.
    auto* old_picture_opt = decode_cmd->add_option("--max-frame-size", d.max_picture_size)
                                ->transform(CLI::AsSizeValue(false))
                                ->group("");

    const std::string global_note =
        "Also here, from mjframe itself: -j,--threads N (decoding threads), -q,--quiet (errors only)";
    info_cmd->footer(global_note);
    decode_cmd->footer(global_note +
                       "\nExit status: 0 every frame decoded; 1 failure (the input, the output "
                       "or a frame); 2 usage error; 3 completed, with frames replaced "
                       "(--keep-going). Ctrl-C and other signals end it by the signal (the shell "
                       "shows 128 + its number)");

    if (const char* word = stray_word(argc, argv)) {
        std::fprintf(stderr,
                     "mjframe: '%s' is not a command; did you mean `mjframe decode %s -o OUT`? "
                     "(or `mjframe info %s`)\n",
                     word, word, word);
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end here with status 0; every usage error gets
        // status 2 and one line, whatever code the parser chose.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "mjframe: %s\n%s\n", e.what(),
                     usage_line(decode_cmd->parsed(), info_cmd->parsed()));
        return 2;
    }
    d.quiet = io.quiet = quiet;
    if (old_picture_opt->count() > 0 && !quiet) {
        std::fprintf(stderr, "mjframe: warning: --max-frame-size is deprecated; it is "
                             "--max-picture-size (the decoded picture's bytes), and "
                             "--max-input-size bounds a frame's compressed bytes\n");
    }
    try {
        if (info_cmd->parsed()) return run_info(io);
        d.frames_set = frames_opt->count() > 0;
        install_signal_handlers();
        const int status = run_decode(d);
        end_if_stopped();
        return status;
    } catch (const output_closed&) {
        end_by_broken_pipe();
    } catch (const input_error& e) {
        std::fprintf(stderr, "mjframe: %s: %s\n", d.input.c_str(), e.what());
    } catch (const output_error& e) {
        std::fprintf(stderr, "mjframe: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mjframe: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mjframe: %s\n", e.what());
    }
    // A failure that a stop signal caused (an interrupted wait) ends by it.
    end_if_stopped();
    return 1;
}

