// SPDX-License-Identifier: BSD-2-Clause
// Input side of the front ends: a buffered byte reader over files, pipes and memory,
// and the readers that cut an input into JPEG frames (AVI, QuickTime/MP4,
// Matroska/WebM and concatenated Motion-JPEG streams). Every field these readers take from the
// input is untrusted: sizes are bounded before use and no allocation follows
// a header field directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mjtool {

// Raised for inputs that cannot be opened or read, and for containers whose
// structure is unusable before the first frame.
struct input_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sequential reader with look-ahead. Files and pipes go through an internal
// buffer; memory blocks are read in place.
class byte_input {
public:
    explicit byte_input(std::span<const uint8_t> data);
    // Reads the descriptor with read(2), which returns what a pipe has ready
    // instead of waiting for a full buffer. Closes it on destruction when
    // `owned`; standard input is passed unowned.
    byte_input(int fd, bool owned);
    ~byte_input();
    byte_input(const byte_input&) = delete;
    byte_input& operator=(const byte_input&) = delete;

    // "-" opens standard input. Throws input_error. `stop` as set_stop().
    static std::unique_ptr<byte_input> open(const std::string& path,
                                            std::function<bool()> stop = {});

    // Asked while a pipe or terminal has nothing to read: true ends the wait
    // and the input counts as ended, so that a stop the caller wants (the
    // tool's Ctrl-C) ends a run whose input has gone silent. None: wait.
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }

    // Bytes read from the descriptor already (a buffered file object's
    // read-ahead), served before the descriptor's own; only before the
    // first read.
    void preload(std::span<const uint8_t> bytes);

    // Makes at least `n` bytes visible at peek() unless the input ends first
    // (n at most max_lookahead). Returns how many are visible.
    size_t fill(size_t n);
    const uint8_t* peek() const { return cur_; }
    size_t buffered() const { return static_cast<size_t>(end_ - cur_); }
    void consume(size_t n);  // n <= buffered()

    // Copies up to n bytes out, returns the count (short only at the end).
    size_t read(uint8_t* dst, size_t n);
    // Appends up to n bytes to `dst`, growing it as data arrives, so that a
    // size claimed by the input never drives an allocation ahead of the data.
    size_t append_to(std::vector<uint8_t>& dst, uint64_t n);
    uint64_t skip(uint64_t n);

    // Reads up to n bytes at an input offset without moving the reading
    // position, for headers that sit after the data (an MP4 file's moov).
    // Only inputs with random access (regular files, memory) can: nullopt
    // for the others. Returns the count, short at the end of the input.
    std::optional<size_t> read_at(uint64_t offset, uint8_t* dst, size_t n);
    // Moves the reading position to an input offset, forward or back, for
    // a reader that looked ahead by its own structure. Only inputs with
    // random access can: false for the others and past the end.
    bool seek(uint64_t offset);

    uint64_t position() const { return base_ + static_cast<uint64_t>(cur_ - window_); }
    // Total size when it is known (regular files, memory).
    std::optional<uint64_t> size() const { return size_; }

    static constexpr size_t max_lookahead = 64 * 1024;

private:
    int fd_ = -1;
    bool owned_ = false;
    bool seekable_ = false;
    bool eof_ = false;
    // After a seek the next read is short: a reader that skips payloads
    // wants the header there, not the megabyte behind it.
    bool sought_ = false;
    std::vector<uint8_t> storage_;
    const uint8_t* window_ = nullptr;  // start of the visible window
    const uint8_t* cur_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t base_ = 0;  // input offset of window_
    std::optional<uint64_t> size_;
    std::function<bool()> stop_;
};

// One compressed frame as cut from the input.
struct frame_packet {
    std::vector<uint8_t> data;
    uint64_t offset = 0;     // input offset of data[0] (of the chunk payload for AVI)
    uint64_t declared = 0;   // size the container announced (AVI), else data.size()
    bool truncated = false;  // the input ended inside this frame
    bool repeat = false;     // AVI empty video chunk: the previous picture again
    std::string problem;     // set when the frame cannot be handed to the decoder
    // Presentation time and duration in ticks of container_info's time base;
    // unset where the container gives none (a bare JPEG stream).
    std::optional<int64_t> pts;
    std::optional<int64_t> duration;
};

struct container_info {
    // "AVI", "AVI (OpenDML)", "JPEG stream", "QuickTime", "MP4", "Matroska", "WebM"
    std::string format;
    std::string codec;   // FourCC or codec id of the video stream, may be empty
    uint32_t fps_num = 0, fps_den = 0;  // 0/0: the container gives no rate
    int32_t width = 0, height = 0;      // from the AVI headers, 0 when absent
    uint64_t frame_count = 0;           // as the container's headers say it, 0 when absent
    // Seconds per tick of frame_packet::pts and duration: time_num/time_den;
    // 0/0 when the container has no times.
    uint32_t time_num = 0, time_den = 0;
};

class frame_reader {
public:
    virtual ~frame_reader() = default;
    // Next frame; false at the end of the input.
    virtual bool next(frame_packet& out) = 0;
    // Before the first next(): moves as close to frame `index` as the
    // container's structure reaches without passing it (to a picture, where
    // frame `index` repeats one), and returns the number of the frame
    // next() gives now (0 where the input cannot seek). The caller reads on
    // to `index` from there (read_to()). Frames keep their numbers, and the
    // reading its end, either way.
    virtual uint64_t seek_to(uint64_t index) {
        (void)index;
        return 0;
    }
    const container_info& info() const { return info_; }
    // Notes about damage the reader worked around (truncation, bad sizes).
    std::vector<std::string> take_warnings();
    // Bytes outside any frame that the reader passed over (junk, padding).
    uint64_t skipped_bytes() const { return skipped_; }
    // An image file read as one picture: the JPEG images after it, known
    // once next() has returned false.
    uint64_t images_after() const { return images_after_; }

protected:
    void warn(std::string message);
    container_info info_;
    uint64_t skipped_ = 0;
    uint64_t images_after_ = 0;

private:
    std::vector<std::string> warnings_;
};

// Takes `reader`, before its first next(), to frame `start` as the whole
// reading numbers it: by seek_to() as far as it goes, reading past the
// frames after that. Returns the number of the frame next() gives now,
// below `start` when the input ends first. `held` gets the last picture
// read past, the one a repeat at `start` shows (empty when there is none).
uint64_t read_to(frame_reader& reader, uint64_t start, std::vector<uint8_t>& held);

// Frames larger than this are refused; far beyond any baseline frame the
// library accepts at practical sizes, small enough to allocate.
inline constexpr uint64_t max_frame_bytes = 256ull << 20;

// Cuts a concatenated stream of JPEG frames (a single frame is the shortest
// such stream) by walking segment lengths and entropy-coded data.
// Frames above `frame_limit` bytes come with `problem` set.
std::unique_ptr<frame_reader> open_jpeg_stream(byte_input& in,
                                               uint64_t frame_limit = max_frame_bytes);
// An image file: its first JPEG is its one frame; the images after it are
// counted (images_after()) and not handed out.
std::unique_ptr<frame_reader> open_jpeg_image(byte_input& in, uint64_t frame_limit = max_frame_bytes);
// .jpg, .jpeg, .jpe, .jfif or .mpo, in any case: the names of image files.
bool is_image_file_name(std::string_view path);
// QuickTime/MP4 (media/input/mp4.cpp) and Matroska/WebM
// (media/input/matroska.cpp): the frames of the Motion-JPEG video track
// only, located by the container's tables (sample tables or movie fragments;
// the track's blocks). The headers are read into memory up to a bound before
// these return; unusable files and other codecs are refused (input_error).
std::unique_ptr<frame_reader> open_mp4(byte_input& in, uint64_t frame_limit = max_frame_bytes);
std::unique_ptr<frame_reader> open_matroska(byte_input& in, uint64_t frame_limit = max_frame_bytes);
// Reads the video chunks of an AVI file: RIFF AVI and the OpenDML AVIX
// extensions, LIST movi and LIST rec, odd-size padding. Parses the headers
// before it returns; throws input_error when they are unusable or the video
// is not Motion-JPEG.
std::unique_ptr<frame_reader> open_avi(byte_input& in, uint64_t frame_limit = max_frame_bytes);

// The readers open_frames() chooses from, in order of precedence. `probe`
// scores the first probe_bytes of the input (fewer when it is shorter):
// 0 means "not mine"; the highest score wins, the earlier entry on a tie.
struct demuxer {
    const char* name;
    int (*probe)(std::span<const uint8_t> head);
    std::unique_ptr<frame_reader> (*open)(byte_input& in, uint64_t frame_limit);
};
inline constexpr size_t probe_bytes = 12;
std::span<const demuxer> demuxers();

// How the input is known beyond its bytes.
struct input_hint {
    // Named as an image file (is_image_file_name): one that begins with SOI
    // is one picture (open_jpeg_image), not a stream of frames.
    bool image_name = false;
};

// Looks at the first bytes and picks one of the readers.
std::unique_ptr<frame_reader> open_frames(byte_input& in, uint64_t frame_limit = max_frame_bytes,
                                          input_hint hint = {});

}  // namespace mjtool
