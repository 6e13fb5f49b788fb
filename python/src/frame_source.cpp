// SPDX-License-Identifier: BSD-2-Clause
#include "frame_source.h"

#include "input/input.h"

namespace mjpython {

// The reader works on *in_, so in_ has to be built first and destroyed last; the order in which
// the header declares the two members ensures both.
frame_source::frame_source(std::unique_ptr<mjtool::byte_input> in, const std::string& name)
    : in_(std::move(in)),
      reader_(mjtool::open_frames(*in_, mjtool::max_frame_bytes,
                                  {.image_name = mjtool::is_image_file_name(name)})) {}

// Defaulted here because the header only forward-declares the input and reader types, which
// unique_ptr must see whole to delete them.
frame_source::~frame_source() = default;

void frame_source::set_stop(std::function<bool()> stop) { in_->set_stop(std::move(stop)); }

std::unique_ptr<frame_source> frame_source::from_fd(int fd, std::span<const uint8_t> head,
                                                    const std::string& name) {
    auto in = std::make_unique<mjtool::byte_input>(fd, false);
    // Must precede the constructor, which already opens the reader on this input.
    if (!head.empty()) in->preload(head);
    return std::unique_ptr<frame_source>(new frame_source(std::move(in), name));
}

std::unique_ptr<frame_source> frame_source::from_memory(std::span<const uint8_t> data,
                                                        const std::string& name) {
    return std::unique_ptr<frame_source>(
        new frame_source(std::make_unique<mjtool::byte_input>(data), name));
}

bool frame_source::next(source_frame& out) {
    mjtool::frame_packet packet;
    if (!reader_->next(packet)) return false;
    // Counted before the problem check, so a refused frame uses up its index: if frame 3 is
    // refused, the error names 3 and the next frame is 4.
    const uint64_t index = index_++;
    if (!packet.problem.empty()) {
        throw mjtool::input_error("frame " + std::to_string(index) + " at byte " +
                                  std::to_string(packet.offset) + ": " + packet.problem);
    }
    out.index = index;
    out.offset = packet.offset;
    out.data = std::move(packet.data);
    // Only the first frame after start_at() can find a picture here: the next line drops it even
    // when that frame is no repeat, so an outdated picture never reaches a later one.
    if (packet.repeat && !held_.empty()) out.data = std::move(held_);
    held_ = {};
    out.repeat = packet.repeat;
    out.truncated = packet.truncated;
    out.pts = packet.pts;
    out.duration = packet.duration;
    return true;
}

void frame_source::start_at(uint64_t index) {
    // A refused frame among those read past is not the caller's concern.
    if (index_ == 0) index_ = mjtool::read_to(*reader_, index, held_);
}

time_base frame_source::times() const {
    const auto& info = reader_->info();
    return {info.time_num, info.time_den};
}

time_base frame_source::rate() const {
    const auto& info = reader_->info();
    return {info.fps_num, info.fps_den};
}

std::optional<uint64_t> frame_source::frame_count() const {
    // A count of 0 in the reader's info stands for unknown, not for an empty input.
    const auto n = reader_->info().frame_count;
    return n != 0 ? std::optional<uint64_t>(n) : std::nullopt;
}

const std::string& frame_source::format() const { return reader_->info().format; }

int32_t frame_source::frame_height() const { return reader_->info().height; }

std::vector<std::string> frame_source::take_warnings() { return reader_->take_warnings(); }

}  // namespace mjpython
