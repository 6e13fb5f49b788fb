// SPDX-License-Identifier: BSD-2-Clause
#include "parse/entropy_segments.h"

#include "base/checked_memory.h"
#include "mjframe.h"
#include "parse/marker_scan.h"

namespace mjframe {

namespace {

// Moves the pending run src[from .. from + count) to the end of the output.
// Runs are non-negative and every input byte is copied at most once, so the
// output never outgrows the input range.
void append(uint8_t* scratch, int32_t& written, const uint8_t* src, int32_t from,
            int32_t count) {
    const auto n = static_cast<uint32_t>(count);
    memcpy_s(scratch + written, n, src + from, n);
    written += count;
}

// The 0xFF fill bytes from src[at] on that come before a marker's own
// 0xFF: the run of 0xFF bytes followed by another 0xFF.
int32_t fill_bytes_at(const uint8_t* src, int32_t at, int32_t len) {
    int32_t n = 0;
    while (at + n + 1 < len && src[at + n] == 0xFF && src[at + n + 1] == 0xFF) ++n;
    return n;
}

int32_t refused(refusal_record* why, refusal_cause cause, int32_t offset, int32_t a = 0,
                int32_t b = 0, int32_t c = 0) {
    if (why != nullptr) refuse(*why, DEC_ERR_STREAM, cause, offset, a, b, c);
    return DEC_ERR_STREAM;
}

}  // namespace

int32_t extract_entropy_segments(const uint8_t* src, int32_t len, int32_t segment_count,
                                 uint8_t* scratch, uint32_t* segment_offsets,
                                 refusal_record* why) {
    segment_offsets[0] = 0;
    // No restart interval holds an MCU: the offsets array has a single entry.
    if (segment_count < 1) return DEC_OK;
    if (len <= 0) {
        // Nothing to split: entries 2.. would stay undefined.
        if (segment_count > 1) return refused(why, refusal_cause::no_scan, 0);
        segment_offsets[1] = 0;
        return DEC_OK;
    }

    int32_t last = -1;  // index of the last code byte handled; src[last + 1 ..] is pending
    int32_t written = 0;
    int32_t k = 1;  // next segment_offsets entry
    int32_t pos = 0;
    for (;;) {
        const int32_t r = find_marker(src + pos, len - pos);
        // Fewer than 2 bytes left and no EOI.
        if (r == 0) return refused(why, refusal_cause::data_unterminated, len);
        pos += r;
        const uint8_t c = src[pos];
        if (c >= 0xD0 && c <= 0xD7) {
            // RSTn (T.81 B.2.1): ends a segment; neither byte is data. Its
            // number is not checked. A code byte in the last position leaves
            // no room for the EOI, and the scanner may have reported it
            // without a 0xFF before it.
            if (pos == len - 1) return refused(why, refusal_cause::data_unterminated, len);
            if (k == segment_count) {
                // One marker more than the intervals need. Some cameras end
                // the scan with it: right before the EOI (fill bytes allowed,
                // T.81 B.1.1.2) it ends the data as the EOI would. Anywhere
                // else it is a surplus marker.
                const int32_t eoi = pos + 1 + fill_bytes_at(src, pos + 1, len);
                if (eoi + 1 >= len || src[eoi] != 0xFF || src[eoi + 1] != 0xD9) {
                    return refused(why, refusal_cause::restart_surplus, pos - 1, segment_count,
                                   segment_count - 1);
                }
                append(scratch, written, src, last + 1, pos - last - 1);
                segment_offsets[k] = static_cast<uint32_t>(written);
                return DEC_OK;
            }
            append(scratch, written, src, last + 1, pos - last - 2);
            segment_offsets[k] = static_cast<uint32_t>(written);
            ++k;
            last = pos;
        } else if (c == 0x00) {
            // Stuffing (T.81 F.1.2.3): keep the 0xFF, drop the 0x00.
            append(scratch, written, src, last + 1, pos - last - 1);
            last = pos;
        } else if (c == 0xD9) {
            // EOI ends the data, wherever the range handed in ends: what
            // follows it (stale bytes of a capture buffer, padding, a second
            // image) is no part of this frame. The EOI's own 0xFF is kept as
            // the last segment's last byte (a D9 that the scanner reported as
            // the range's last byte, with no 0xFF before it, is not copied).
            append(scratch, written, src, last + 1, pos - last - 1);
            if (k != segment_count) {  // fewer markers than segments
                return refused(why, refusal_cause::restart_missing, pos - 1, k - 1,
                               segment_count - 1);
            }
            segment_offsets[k] = static_cast<uint32_t>(written);
            return DEC_OK;
        }
        // Any other pair stays pending and goes out with the next copy.
    }
}

}  // namespace mjframe
