// SPDX-License-Identifier: BSD-2-Clause
// The readers' common base and the helpers they share.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <utility>

#include "input/common.h"

namespace mjtool {

// -------------------------------------------------------------- frame_reader

std::vector<std::string> frame_reader::take_warnings() { return std::exchange(warnings_, {}); }

// The cap counts notes not yet collected: take_warnings() empties the list, so up to 64 more fit
// after each call.
void frame_reader::warn(std::string message) {
    // A damaged input can produce one note per chunk; keep the first ones.
    if (warnings_.size() < 64) warnings_.push_back(std::move(message));
}

// ---------------------------------------------- helpers shared by the readers

namespace input {

std::string printable(std::span<const uint8_t> raw) {
    std::string s;
    for (uint8_t c : raw) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return s;
}

// The lowest byte comes first: 0x47504A4D gives "MJPG", starting from 0x4D.
std::string fourcc_text(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        // Bytes from 0x80 up become '?' whether char is signed (negative, below 0x20) or unsigned
        // (above 0x7E).
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// Case is not kept consistently by writers.
bool is_mjpeg_fourcc(uint32_t code) {
    static constexpr const char* names[] = {"MJPG", "JPEG", "AVRN", "AVDJ", "DMB1", "MJPA",
                                            "IJPG", "SLMJ", "CJPG", "QIVG", "ACDV", "MVJP"};
    // Unprintable bytes are '?' by now, which no name contains, so such a code cannot match.
    std::string upper = fourcc_text(code);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return upper == n; });
}

// Matroska stores nanoseconds, so 30000/1001 arrives as 33366667.
void set_rate(container_info& info, uint64_t timescale, uint64_t duration) {
    if (timescale == 0 || duration == 0) return;
    const double fps = static_cast<double>(timescale) / static_cast<double>(duration);
    // Rates outside this range leave info as it was; the upper bound also keeps the rounded rate
    // within 32 bits.
    if (!(fps >= 0.01 && fps <= 1000000)) return;
    // Relative to the rate: 1000000000/33366667 is about 3e-7 from 30000/1001, well within the
    // 3e-5 allowed there.
    const double tolerance = fps * 1e-6 + 1e-9;
    for (uint32_t base : {24u, 30u, 48u, 60u, 120u, 240u}) {
        const double ntsc = base * 1000.0 / 1001.0;
        if (std::abs(fps - ntsc) < tolerance) {
            info.fps_num = base * 1000;
            info.fps_den = 1001;
            return;
        }
    }
    const double whole = std::round(fps);
    if (whole >= 1 && std::abs(fps - whole) < tolerance) {
        info.fps_num = static_cast<uint32_t>(whole);
        info.fps_den = 1;
        return;
    }
    // No snap applied, so the exact ratio is kept in lowest terms: 90000/7200 becomes 25/2.
    uint64_t g = std::gcd(timescale, duration);
    uint64_t num = timescale / g, den = duration / g;
    // Halving both terms together keeps their ratio, but for the low bits dropped, until both fit
    // 32 bits.
    while (num > std::numeric_limits<uint32_t>::max() || den > std::numeric_limits<uint32_t>::max()) {
        num >>= 1;
        den >>= 1;
    }
    if (num == 0 || den == 0) return;
    info.fps_num = static_cast<uint32_t>(num);
    info.fps_den = static_cast<uint32_t>(den);
}

std::optional<uint64_t> read_span(byte_input& in, uint64_t offset, uint64_t size,
                                  std::vector<uint8_t>& out) {
    out.clear();
    const uint64_t here = in.position();
    // This path moves the reading position to the end of the frame; the read_at() path below
    // leaves it alone.
    if (offset >= here) {
        if (in.skip(offset - here) < offset - here) return 0;
        return in.append_to(out, size);
    }
    // Behind the reading position: only random access reaches it. The
    // buffer grows with the data read, never ahead of it.
    uint8_t chunk[16384];
    uint64_t done = 0;
    while (done < size) {
        const auto got = in.read_at(offset + done, chunk,
                                    static_cast<size_t>(std::min<uint64_t>(size - done, sizeof chunk)));
        // read_at() refuses by the kind of input, not by offset, so this happens on the first
        // pass, with `out` still empty.
        if (!got) return std::nullopt;
        if (*got == 0) break;
        out.insert(out.end(), chunk, chunk + *got);
        done += *got;
    }
    return done;
}

}  // namespace input

}  // namespace mjtool
