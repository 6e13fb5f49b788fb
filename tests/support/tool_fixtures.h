// SPDX-License-Identifier: BSD-2-Clause
// Helpers for the tool's tests: RIFF/AVI chunks built by hand, temporary
// folders, running the built tool and reading YUV4MPEG2 back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toolfixtures {

using bytes = std::vector<uint8_t>;

// The built tool (empty when CLI11 was missing and it was not built) and the
// sample clip that ships with the repository.
extern const std::string tool_path;
extern const std::string sample_clip;

#define REQUIRE_TOOL()                                                                \
    do {                                                                              \
        if (toolfixtures::tool_path.empty()) GTEST_SKIP() << "mjframe was not built"; \
    } while (0)

void append(bytes& a, const bytes& b);
bytes text(const std::string& s);
bytes le32(uint32_t v);

// RIFF building blocks: a chunk pads an odd payload to even size.
bytes chunk(const std::string& id, const bytes& payload);
bytes list(const std::string& type, const bytes& content);
bytes riff(const std::string& type, const bytes& content);

struct avi_layout {
    uint32_t width = 64, height = 48;
    uint32_t rate = 25, scale = 1;
    uint32_t total_frames = 0;  // avih/strh/dmlh counts; 0: frames.size()
    bool audio_first = false;   // an audio strl before the video one (video is stream 01)
};
// LIST hdrl with avih, strl (strh vids MJPG, strf BITMAPINFOHEADER) and an
// optional audio strl; `video_extra` ends the video strl (an OpenDML indx).
bytes avi_header_list(const avi_layout& layout, const bytes& video_extra = {});
// A complete RIFF AVI with every frame as a ##dc chunk in one movi list.
bytes simple_avi(const std::vector<bytes>& frames, const avi_layout& layout = {});

struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);

struct run_result {
    int status = -1;  // exit status, -1 when the command did not run
    std::string out, err;
};
// Runs a shell command line; stdout and stderr are captured as text.
run_result run_shell(const std::string& command);
std::string quote(const std::string& arg);
bool have_program(const std::string& name);

// A PNG file's RGB, or nothing when libpng finds it incomplete.
std::optional<bytes> read_png(const std::string& path);

struct y4m_file {
    bool ok = false;
    std::string header;
    int width = 0, height = 0;
    std::vector<bytes> frames;  // I420, width x height and chroma rounded up
};
y4m_file parse_y4m(const bytes& data);

// PSNR over two equal-size byte ranges; 99 for identical ones.
double psnr(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace toolfixtures
