// SPDX-License-Identifier: BSD-2-Clause
// Byte loads and naming helpers shared by the container readers
// (one file per container under media/input/) and their probes.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "input/input.h"

namespace mjtool::input {

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t be64(const uint8_t* p) { return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4); }
inline uint32_t be16u(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

inline constexpr uint64_t unbounded = std::numeric_limits<uint64_t>::max();

// Container headers are copied to memory before they are parsed; larger
// ones are refused, which bounds what a header can make the reader hold.
inline constexpr uint64_t max_header_bytes = 32ull << 20;

// Non-printable bytes as '?'.
std::string printable(std::span<const uint8_t> raw);
// A little-endian FourCC as text.
std::string fourcc_text(uint32_t code);
// FourCCs under which AVI writers (and Matroska's VFW mode) store Motion-JPEG.
bool is_mjpeg_fourcc(uint32_t code);
// A frame rate from a time base and a frame duration in its units; rates
// within a rounding step of the NTSC and integer ones are snapped to them.
void set_rate(container_info& info, uint64_t timescale, uint64_t duration);

// A box type that starts QuickTime and MP4 files (for the probe).
bool is_top_level_box(uint32_t type);
inline constexpr uint32_t ebml_magic = 0x1A45DFA3;

// Probe scores (demuxer::probe): the container's own signature, a weaker
// sign, and the stream reader's "anything else".
inline constexpr int probe_certain = 100;
inline constexpr int probe_likely = 50;
inline constexpr int probe_fallback = 1;
int probe_avi(std::span<const uint8_t> head);
int probe_matroska(std::span<const uint8_t> head);
int probe_mp4(std::span<const uint8_t> head);
int probe_jpeg_stream(std::span<const uint8_t> head);
// open_avi() behind the probe that claims every RIFF file: one of another
// form is refused.
std::unique_ptr<frame_reader> open_riff(byte_input& in, uint64_t frame_limit);

// Reads the frame of `size` bytes at input offset `offset` into `out`
// (cleared first): forward by skipping when the offset lies ahead, else by
// random access where the input has it. Returns the bytes read (short at the
// end of the input), or nullopt when a pipe has already passed the offset.
std::optional<uint64_t> read_span(byte_input& in, uint64_t offset, uint64_t size,
                                  std::vector<uint8_t>& out);

}  // namespace mjtool::input
