// SPDX-License-Identifier: BSD-2-Clause
// The container readers (media/input): the JPEG stream splitter, the AVI, MP4/QuickTime
// and Matroska readers, on one input read twice, from memory in place and
// through a file descriptor (the buffered path the tool uses for files). Both
// readings must cut the same frames. The in-memory input is an exact-size heap
// block. Every frame cut also goes through the front ends' inspection, whose
// walk explains refusals, and through the weave of two fields in one packet
// (with the container's frame height, and with twice the first image's).
// An input that begins with SOI is also read as an image file: the stream's
// first frame, the rest counted.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fields.h"
#include "input/input.h"
#include "api/inspect.h"
#include "mjframe.h"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_container: %s\n", what);
    std::abort();
}

struct reading {
    bool refused = false;  // input_error: the container is unusable
    mjtool::container_info info;
    std::vector<mjtool::frame_packet> frames;
    std::vector<std::string> warnings;
    uint64_t skipped = 0;
};

// No input of the fuzzer's sizes holds more frames than it has bytes.
reading read_all(mjtool::byte_input& in, bool stream_only, size_t input_size) {
    reading r;
    try {
        auto reader = stream_only ? mjtool::open_jpeg_stream(in) : mjtool::open_frames(in);
        mjtool::frame_packet packet;
        while (reader->next(packet)) {
            r.frames.push_back(packet);
            if (r.frames.size() > input_size + 1) finding("more frames than input bytes");
            for (auto& w : reader->take_warnings()) r.warnings.push_back(std::move(w));
        }
        if (reader->next(packet)) finding("a frame after the end of the reading");
        for (auto& w : reader->take_warnings()) r.warnings.push_back(std::move(w));
        r.info = reader->info();
        r.skipped = reader->skipped_bytes();
    } catch (const mjtool::input_error&) {
        r.refused = true;
    }
    return r;
}

bool same_packet(const mjtool::frame_packet& a, const mjtool::frame_packet& b) {
    return a.data == b.data && a.offset == b.offset && a.declared == b.declared &&
           a.truncated == b.truncated && a.repeat == b.repeat && a.problem == b.problem &&
           a.pts == b.pts && a.duration == b.duration;
}

bool same_reading(const reading& a, const reading& b) {
    if (a.refused != b.refused) return false;
    if (a.refused) return true;
    if (a.frames.size() != b.frames.size() || a.warnings != b.warnings || a.skipped != b.skipped) {
        return false;
    }
    for (size_t i = 0; i < a.frames.size(); ++i) {
        if (!same_packet(a.frames[i], b.frames[i])) return false;
    }
    const auto& x = a.info;
    const auto& y = b.info;
    return x.format == y.format && x.codec == y.codec && x.fps_num == y.fps_num &&
           x.fps_den == y.fps_den && x.width == y.width && x.height == y.height &&
           x.frame_count == y.frame_count && x.time_num == y.time_num && x.time_den == y.time_den;
}

// A start by the container's index: never past the frame asked for, and
// from there on the frames of the whole reading, numbered alike.
void check_seek(mjtool::byte_input& in, uint64_t want, const reading& whole) {
    try {
        auto reader = mjtool::open_frames(in);
        uint64_t at = reader->seek_to(want);
        if (at > want) finding("a seek past the frame asked for");
        mjtool::frame_packet packet;
        while (reader->next(packet)) {
            if (at >= whole.frames.size()) finding("more frames after a seek than in the whole reading");
            if (!same_packet(packet, whole.frames[at])) finding("a frame after a seek differs from the whole reading's");
            ++at;
        }
        if (at != whole.frames.size()) finding("fewer frames after a seek than in the whole reading");
        if (reader->next(packet)) finding("a frame after the end of a reading from a seek");
    } catch (const mjtool::input_error&) {
    }
}

// Output past this is not decoded, as the frame targets cap theirs.
constexpr int32_t max_woven_bytes = 4 << 20;

void check_weave(const mjtool::frame_packet& f, int32_t frame_height) {
    packet_inspection look;
    packet_inspect(f.data.size(), f.data.data(), frame_height, &look);
    if (look.picture.result != DEC_OK || look.picture.buffer_size > max_woven_bytes) return;
    if (look.fields == 2) {
        if (look.field_offset[1] < look.field_size[0] ||
            look.field_offset[1] + look.field_size[1] != f.data.size() ||
            look.picture.buffer_size != 2 * look.field_buffer_size) {
            finding("two fields that do not lie in their packet");
        }
    }
    // Exact size on the heap, so that a weave past the end is caught.
    const std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(look.picture.buffer_size)]);
    int32_t failed = 0;
    const int32_t result = packet_decode(f.data.size(), f.data.data(), &look, out.get(), &failed);
    const bool named = failed == 0 || failed == 1;
    if (look.fields == 2 ? (result == DEC_OK) == named : failed != -1) {
        finding("a failed field that does not match the result");
    }
    char text[INSPECT_TEXT_SIZE];
    packet_explain(f.data.size(), f.data.data(), &look, result, failed, text, sizeof text);
}

int memory_file(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz_container", MFD_CLOEXEC);
    if (fd < 0) finding("memfd_create failed");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) finding("write to memfd failed");
        done += static_cast<size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) finding("lseek failed");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    const std::span<const uint8_t> bytes(exact.get(), size);

    reading in_memory;
    {
        mjtool::byte_input in(bytes);
        in_memory = read_all(in, false, size);
    }
    reading from_file;
    {
        mjtool::byte_input in(memory_file(data, size), true);
        from_file = read_all(in, false, size);
    }
    if (!same_reading(in_memory, from_file)) finding("memory and file readings differ");
    for (const auto& f : in_memory.frames) {
        if (f.data.size() > size) finding("a frame larger than the input");
    }

    // Seeking, to a frame the input picks, in memory and through the file.
    const uint64_t want = size == 0 ? 0 : data[size - 1] % 16;
    {
        mjtool::byte_input in(bytes);
        check_seek(in, want, in_memory);
        mjtool::byte_input file(memory_file(data, size), true);
        check_seek(file, want, in_memory);
    }

    // The front ends' inspection of every frame, and its walk through the
    // entropy-coded data too, as a failed decode asks for it.
    for (const auto& f : in_memory.frames) {
        frame_inspection in;
        inspect_frame(f.data.size(), f.data.data(), &in);
        char text[INSPECT_TEXT_SIZE];
        explain_decode_result(f.data.size(), f.data.data(), DEC_ERR_STREAM, text, sizeof text);
        if (std::strncmp(text, "DEC_ERR_STREAM", 14) != 0 || in.reason[0] != 'D') {
            finding("an explanation without its result code");
        }
    }

    for (const auto& f : in_memory.frames) {
        check_weave(f, in_memory.info.height);
        frame_inspection first;
        inspect_frame(f.data.size(), f.data.data(), &first);
        if (first.result == DEC_OK && first.height <= 32767) check_weave(f, 2 * first.height);
    }

    // The splitter on every input, whatever its first bytes say.
    mjtool::byte_input in(bytes);
    const reading stream = read_all(in, true, size);
    if (stream.refused) finding("the stream splitter refused an input");

    // An image file: the stream's first frame, and the others counted.
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        mjtool::byte_input image_in(bytes);
        auto image = mjtool::open_jpeg_image(image_in);
        mjtool::frame_packet first;
        const bool any = image->next(first);
        if (any != !stream.frames.empty()) finding("an image file without the stream's first frame");
        if (any && !same_packet(first, stream.frames[0])) finding("an image's picture differs from the stream's");
        mjtool::frame_packet more;
        if (image->next(more)) finding("a second frame from an image file");
        if (any && image->images_after() != stream.frames.size() - 1) {
            finding("an image file's count of images after it differs from the stream's");
        }
    }

    // The MP4 and Matroska readers on every input too, so that the fuzzer
    // need not find their magic first.
    for (auto open : {mjtool::open_mp4, mjtool::open_matroska}) {
        mjtool::byte_input raw(bytes);
        try {
            auto reader = open(raw, mjtool::max_frame_bytes);
            mjtool::frame_packet packet;
            size_t frames = 0;
            while (reader->next(packet)) {
                if (++frames > size + 1) finding("more frames than input bytes");
            }
        } catch (const mjtool::input_error&) {
        }
    }
    return 0;
}
