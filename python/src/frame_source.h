// SPDX-License-Identifier: BSD-2-Clause
// The Python module's window on the tool's container readers: one object that
// owns the input and its reader and hands out frames with their index and
// byte offset. Kept free of Python types so that the binding code only sees
// this interface, and the readers stay the tool's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mjtool {
class byte_input;
class frame_reader;
}  // namespace mjtool

namespace mjpython {

struct source_frame {
    uint64_t index = 0;
    uint64_t offset = 0;        // input offset of the frame's first byte
    // Empty for a repeat, except on the first frame after start_at(), which
    // then carries the picture it repeats.
    std::vector<uint8_t> data;
    bool repeat = false;        // AVI empty video chunk: the previous picture again
    bool truncated = false;     // the input ended inside this frame
    // Presentation time and duration in ticks of frame_source::time_base();
    // unset where the input gives no times (a bare JPEG stream).
    std::optional<int64_t> pts;
    std::optional<int64_t> duration;
};

// Seconds per tick as num/den; 0/0 when the input has no times.
struct time_base {
    uint32_t num = 0;
    uint32_t den = 0;
};

class frame_source {
public:
    // Reads `head` (what a buffered reader took from the descriptor ahead of
    // its user), then from the descriptor's current position; the caller
    // keeps it open for the source's lifetime and closes it.
    // `name`: the file's name, if known; an image file's (.jpg, .mpo, ...)
    // first JPEG is its one frame.
    static std::unique_ptr<frame_source> from_fd(int fd, std::span<const uint8_t> head = {},
                                                 const std::string& name = {});
    // The block must outlive the source.
    static std::unique_ptr<frame_source> from_memory(std::span<const uint8_t> data,
                                                     const std::string& name = {});
    ~frame_source();

    // Throws mjtool::input_error for unusable containers and read failures,
    // and for a frame the reader refuses (too large), with its index.
    bool next(source_frame& out);
    // Before the first next(): the next frame handed out is frame `index`
    // (by the container's index where it has one, by reading past the
    // frames before it otherwise). Frames keep their true index.
    void start_at(uint64_t index);
    time_base times() const;
    // Frames per second as num/den, 0/0 when the container gives no rate.
    time_base rate() const;
    // The frame count the container's headers give, unset when they give none.
    std::optional<uint64_t> frame_count() const;
    // "AVI", "JPEG stream", "MP4", ...
    const std::string& format() const;
    // The track's frame height as the container gives it, 0 when it gives
    // none (a bare stream): two fields of half that height in one packet
    // are one frame (media/fields/fields.h).
    int32_t frame_height() const;
    // The index of the frame next() gives next (past the last one at the end).
    uint64_t next_index() const { return index_; }
    // Notes about damage the reader worked around since the last call.
    std::vector<std::string> take_warnings();
    // Asked while a pipe or socket has nothing to read: true makes the input
    // end there (the byte input's stop hook).
    void set_stop(std::function<bool()> stop);

private:
    frame_source(std::unique_ptr<mjtool::byte_input> in, const std::string& name);
    std::unique_ptr<mjtool::byte_input> in_;
    std::unique_ptr<mjtool::frame_reader> reader_;
    uint64_t index_ = 0;
    std::vector<uint8_t> held_;  // the last picture read past by start_at()
};

}  // namespace mjpython
