// SPDX-License-Identifier: BSD-2-Clause
// Concatenated JPEG frames (a single frame, a Motion-JPEG stream, the parts
// of a multipart HTTP stream with the text between them passed over), cut
// by walking segment lengths and entropy-coded data.
#include <algorithm>
#include <cstring>

#include "input/common.h"

namespace mjtool {

namespace {

using namespace input;

// ------------------------------------------------------------- JPEG streams

class jpeg_stream_reader final : public frame_reader {
public:
    // `image`: an image file, whose first JPEG is the picture; the ones
    // after it (a camera's preview, the other images of an MPF file) are
    // counted, not handed out.
    jpeg_stream_reader(byte_input& in, uint64_t limit, bool image)
        : in_(in), limit_(limit), image_(image) {
        info_.format = "JPEG stream";
    }
    bool next(frame_packet& out) override;

private:
    bool cut(frame_packet& out);
    void count_images_after();
    bool find_start();
    // Copies the entropy-coded data up to the marker that ends it; false when
    // the input ends first.
    bool copy_entropy_data(std::vector<uint8_t>& data);
    byte_input& in_;
    uint64_t limit_;
    bool image_ = false;
    uint64_t frames_ = 0;
};

bool jpeg_stream_reader::next(frame_packet& out) {
    if (!image_ || frames_ == 0) return cut(out);
    if (frames_ == 1) count_images_after();
    return false;
}

void jpeg_stream_reader::count_images_after() {
    // What the cutter says about images nobody decodes is no news: only the
    // picture's own notes stay, and bytes between images are not junk.
    std::vector<std::string> kept = take_warnings();
    const uint64_t skipped = skipped_;
    frame_packet rest;
    while (cut(rest)) ++images_after_;
    (void)take_warnings();
    for (auto& w : kept) warn(std::move(w));
    skipped_ = skipped;
}

bool jpeg_stream_reader::find_start() {
    // SOI followed by the 0xFF of the next marker: every frame starts so.
    for (;;) {
        // What is there already, at least a match's 3 bytes: waiting for a
        // full lookahead would hold a camera's frame until the next ones
        // have come.
        const size_t n = in_.fill(3);
        if (n < 3) {
            skipped_ += n;
            in_.consume(n);
            return false;
        }
        const uint8_t* p = in_.peek();
        const size_t limit = n - 2;  // a match needs p[i + 2]
        size_t i = 0;
        while (i < limit) {
            const void* ff = std::memchr(p + i, 0xFF, limit - i);
            if (ff == nullptr) {
                i = limit;
                break;
            }
            i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - p);
            if (p[i + 1] == 0xD8 && p[i + 2] == 0xFF) {
                skipped_ += i;
                in_.consume(i);
                return true;
            }
            ++i;
        }
        skipped_ += i;
        in_.consume(i);
    }
}

bool jpeg_stream_reader::copy_entropy_data(std::vector<uint8_t>& data) {
    for (;;) {
        if (data.size() > limit_) return true;  // the caller reports it
        // Look at no more than the frame may still take, so that a runaway
        // scan stops near the limit.
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(in_.fill(2), limit_ + 1 - data.size()));
        if (n == 0) return false;
        const uint8_t* p = in_.peek();
        const void* ff = std::memchr(p, 0xFF, n);
        const size_t run = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - p) : n;
        data.insert(data.end(), p, p + run);
        in_.consume(run);
        if (ff == nullptr) continue;
        if (in_.fill(2) < 2) {
            data.push_back(0xFF);
            in_.consume(1);
            return false;
        }
        const uint8_t code = in_.peek()[1];
        if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
            // Stuffed zero or restart marker: still entropy-coded data (T.81 F.1.2.3).
            data.push_back(0xFF);
            data.push_back(code);
            in_.consume(2);
        } else if (code == 0xFF) {
            data.push_back(0xFF);  // fill byte before a marker (T.81 B.1.1.2)
            in_.consume(1);
        } else {
            return true;  // a real marker ends the scan's data
        }
    }
}

bool jpeg_stream_reader::cut(frame_packet& out) {
    out.data.clear();
    out.truncated = out.repeat = false;
    out.problem.clear();
    if (!find_start()) return false;
    out.offset = in_.position();
    const uint64_t index = frames_++;
    auto& data = out.data;
    data.push_back(0xFF);
    data.push_back(0xD8);
    in_.consume(2);
    for (;;) {
        if (data.size() > limit_) {
            out.problem = "no end of image within " + std::to_string(limit_) + " bytes";
            break;
        }
        size_t n = in_.fill(4);
        if (n == 0) {
            out.truncated = true;
            break;
        }
        const uint8_t* p = in_.peek();
        if (p[0] != 0xFF) {
            n = static_cast<size_t>(std::min<uint64_t>(n, limit_ + 1 - data.size()));
            // Bytes between segments: kept, so that the decoder sees the frame
            // as it was; the walk goes on at the next 0xFF.
            const void* ff = std::memchr(p, 0xFF, n);
            const size_t run = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - p) : n;
            data.insert(data.end(), p, p + run);
            in_.consume(run);
            continue;
        }
        if (n < 2) {
            data.push_back(0xFF);
            in_.consume(1);
            out.truncated = true;
            break;
        }
        const uint8_t code = p[1];
        if (code == 0xFF) {
            data.push_back(0xFF);
            in_.consume(1);
            continue;
        }
        if (code == 0xD8 && data.size() == 2) {
            // Two starts in a row: the first was junk, the frame starts here.
            skipped_ += 2;
            out.offset = in_.position();
            in_.consume(2);
            continue;
        }
        if (code == 0xD8) {
            warn("frame " + std::to_string(index) + " at offset " + std::to_string(out.offset) +
                 " has no end of image before the next frame");
            break;
        }
        data.push_back(0xFF);
        data.push_back(code);
        in_.consume(2);
        if (code == 0xD9) break;
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
        n = in_.fill(2);
        if (n < 2) {
            in_.append_to(data, n);
            out.truncated = true;
            break;
        }
        const uint32_t length = (static_cast<uint32_t>(in_.peek()[0]) << 8) | in_.peek()[1];
        in_.append_to(data, 2);
        if (length < 2) continue;  // malformed; the decoder decides
        if (in_.append_to(data, length - 2) < length - 2) {
            out.truncated = true;
            break;
        }
        if (code == 0xDA && !copy_entropy_data(data)) {
            out.truncated = true;
            break;
        }
    }
    out.declared = data.size();
    if (out.truncated) {
        warn("input ends inside frame " + std::to_string(index) + " at offset " +
             std::to_string(out.offset));
    }
    return true;
}

}  // namespace

namespace input {

int probe_jpeg_stream(std::span<const uint8_t> head) {
    // Any input may hold frames after junk: the stream reader takes what
    // no container claims.
    return head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8 ? probe_certain : probe_fallback;
}

}  // namespace input

std::unique_ptr<frame_reader> open_jpeg_stream(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<jpeg_stream_reader>(in, frame_limit, false);
}

std::unique_ptr<frame_reader> open_jpeg_image(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<jpeg_stream_reader>(in, frame_limit, true);
}

bool is_image_file_name(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
    std::string ext(path.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif" || ext == "mpo";
}

}  // namespace mjtool
