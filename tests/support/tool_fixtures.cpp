// SPDX-License-Identifier: BSD-2-Clause
#include "support/tool_fixtures.h"

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace toolfixtures {

// Builds AVI files in memory, keeps files in temporary folders, runs shell commands and reads
// their results back. The makers nest: chunk writes id, size and padding, list and riff put a type
// in front of the content and call it, and simple_avi joins the header list with the movi list.
// run_shell rests on temp_dir, quote and read_file, and its callers quote the paths they put into
// a command. The readers report failure in what they return: an empty buffer, no value, or ok left
// false.
const std::string tool_path = MJFRAME_TOOL;
const std::string sample_clip = std::string(MJFRAME_SAMPLES) + "/hubble_pan.avi";

void append(bytes& a, const bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

namespace {
bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
}  // namespace

bytes chunk(const std::string& id, const bytes& payload) {
    bytes c = text(id.substr(0, 4));
    append(c, le32(static_cast<uint32_t>(payload.size())));
    append(c, payload);
    // The pad byte is not counted in the size field written before: a payload of 5 bytes stores 5
    // and takes 4 + 4 + 5 + 1 = 14 bytes.
    if (payload.size() % 2) c.push_back(0);
    return c;
}

bytes list(const std::string& type, const bytes& content) {
    bytes payload = text(type);
    append(payload, content);
    return chunk("LIST", payload);
}

bytes riff(const std::string& type, const bytes& content) {
    bytes payload = text(type);
    append(payload, content);
    return chunk("RIFF", payload);
}

bytes avi_header_list(const avi_layout& s, const bytes& video_extra) {
    bytes avih;
    // The frame period, truncated: 25/1 gives 1000000 / 25 = 40000. The rate must not be 0.
    append(avih, le32(s.scale * 1000000u / s.rate));  // dwMicroSecPerFrame
    append(avih, le32(0));                           // dwMaxBytesPerSec
    append(avih, le32(0));                           // dwPaddingGranularity
    append(avih, le32(0x10));                        // dwFlags: AVIF_HASINDEX
    append(avih, le32(s.total_frames));
    append(avih, le32(0));                           // dwInitialFrames
    append(avih, le32(s.audio_first ? 2 : 1));       // dwStreams
    append(avih, le32(0));                           // dwSuggestedBufferSize
    append(avih, le32(s.width));
    append(avih, le32(s.height));
    append(avih, bytes(16, 0));

    bytes strh = text("vidsMJPG");
    append(strh, le32(0));  // dwFlags
    append(strh, le32(0));  // wPriority, wLanguage
    append(strh, le32(0));  // dwInitialFrames
    append(strh, le32(s.scale));
    append(strh, le32(s.rate));
    append(strh, le32(0));  // dwStart
    append(strh, le32(s.total_frames));
    // Fills the stream header up to 56 bytes: 8 of text, seven 32-bit fields and these 20.
    append(strh, bytes(20, 0));
    bytes strf;
    append(strf, le32(40));
    append(strf, le32(s.width));
    append(strf, le32(s.height));
    append(strf, le16(1));
    append(strf, le16(24));
    append(strf, text("MJPG"));
    // Completes the 40 bytes that the first field declares: 12 + 4 + 4 + 20.
    append(strf, bytes(20, 0));
    bytes video = chunk("strh", strh);
    append(video, chunk("strf", strf));
    append(video, video_extra);

    bytes content = chunk("avih", avih);
    if (s.audio_first) {
        bytes astrh = text("auds");
        append(astrh, bytes(52, 0));
        bytes audio = chunk("strh", astrh);
        append(audio, chunk("strf", bytes(18, 0)));
        append(content, list("strl", audio));
    }
    append(content, list("strl", video));
    return list("hdrl", content);
}

bytes simple_avi(const std::vector<bytes>& frames, const avi_layout& layout) {
    avi_layout s = layout;
    // Only a count of 0 is replaced, so a test can declare a total that differs from the frames it
    // passes.
    if (s.total_frames == 0) s.total_frames = static_cast<uint32_t>(frames.size());
    // The two digits are the stream number, so the video moves to 01 when the audio list comes
    // first.
    const std::string id = s.audio_first ? "01dc" : "00dc";
    bytes movi;
    for (const auto& f : frames) append(movi, chunk(id, f));
    bytes content = avi_header_list(s);
    append(content, list("movi", movi));
    return riff("AVI ", content);
}

temp_dir::temp_dir() {
    // mkdtemp overwrites the X's in place, hence a string of our own and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "mjframe-tool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

temp_dir::~temp_dir() {
    // With ec a failed removal is reported there and not thrown, which would end the program in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened gives an empty buffer, just as an empty file does.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes: close them, add an escaped
            // quote, open them again. it's becomes 'it'\''s'.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

run_result run_shell(const std::string& command) {
    temp_dir t;
    const std::string out = t.path("out"), err = t.path("err");
    run_result r;
    // The parentheses make both redirections cover a whole pipeline; a redirection inside the
    // command still takes precedence for its own part.
    const int raw =
        std::system(("(" + command + ") >" + quote(out) + " 2>" + quote(err)).c_str());
    // The status stays -1 when system() fails or the shell itself is ended by a signal.
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    const bytes o = read_file(out), e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

std::optional<bytes> read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    bytes rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
    return rgb;
}

bool have_program(const std::string& name) {
    return std::system(("command -v " + quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Frames parsed before a fault stay in the result with ok false, so a caller can still count what
// a stopped run wrote. ok is set only once the data ends exactly at a frame boundary.
y4m_file parse_y4m(const bytes& data) {
    y4m_file f;
    size_t pos = 0;
    auto line_end = [&](size_t from) {
        for (size_t i = from; i < data.size(); ++i) {
            if (data[i] == '\n') return i;
        }
        return data.size();
    };
    const size_t eol = line_end(0);
    if (eol == data.size()) return f;
    f.header.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(eol));
    if (f.header.rfind("YUV4MPEG2 ", 0) != 0) return f;
    std::istringstream fields(f.header.substr(10));
    std::string field;
    while (fields >> field) {
        if (field[0] == 'W') f.width = std::atoi(field.c_str() + 1);
        if (field[0] == 'H') f.height = std::atoi(field.c_str() + 1);
    }
    if (f.width <= 0 || f.height <= 0) return f;
    // Chroma sizes round up: 5x3 has chroma 3x2, so a frame takes 15 + 2 * 6 = 27 bytes.
    const size_t cw = static_cast<size_t>(f.width + 1) / 2, ch = static_cast<size_t>(f.height + 1) / 2;
    const size_t frame_bytes = static_cast<size_t>(f.width) * static_cast<size_t>(f.height) + 2 * cw * ch;
    pos = eol + 1;
    while (pos < data.size()) {
        const size_t e = line_end(pos);
        if (e == data.size()) return f;
        const std::string tag(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(e));
        if (tag.rfind("FRAME", 0) != 0) return f;
        pos = e + 1;
        if (data.size() - pos < frame_bytes) return f;
        f.frames.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos),
                              data.begin() + static_cast<ptrdiff_t>(pos + frame_bytes));
        pos += frame_bytes;
    }
    f.ok = true;
    return f;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0 || n == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

}  // namespace toolfixtures
