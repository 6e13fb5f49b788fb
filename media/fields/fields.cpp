// SPDX-License-Identifier: BSD-2-Clause
#include "fields.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "mjframe.h"

namespace {

// The next SOI that is followed by a marker's 0xFF, at or after `from`;
// data_size when there is none. Capture cards pad the first field to an
// alignment with zeros or 0xFF fill before the second starts.
size_t next_start(const uint8_t* data, size_t data_size, size_t from) {
    for (size_t i = from; i + 2 < data_size;) {
        const void* ff = std::memchr(data + i, 0xFF, data_size - 2 - i);
        if (ff == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
        if (data[i + 1] == 0xD8 && data[i + 2] == 0xFF) return i;
        ++i;
    }
    return data_size;
}

// `text` then `tail` into dst, cut to its capacity, always terminated.
void join(char* dst, size_t capacity, const char* text, const char* tail) {
    const size_t n = strnlen(text, capacity - 1);
    std::memmove(dst, text, n);
    const size_t m = std::min(std::strlen(tail), capacity - 1 - n);
    std::memcpy(dst + n, tail, m);
    dst[n + m] = '\0';
}

void refuse(packet_inspection* out, int32_t code, const char* text) {
    out->picture = frame_inspection{};
    out->picture.result = code;
    std::snprintf(out->picture.reason, sizeof out->picture.reason, "%s", text);
    out->fields = 1;
}

// Field rows of a plane to every other row of the woven plane, starting at
// `first_row`.
void weave_plane(const uint8_t* field, size_t stride, size_t rows, uint8_t* frame,
                 size_t first_row) {
    for (size_t r = 0; r < rows; ++r) {
        std::memcpy(frame + (2 * r + first_row) * stride, field + r * stride, stride);
    }
}

}  // namespace

extern "C" {

size_t jpeg_image_size(size_t data_size, const uint8_t* data) {
    if (data_size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    size_t i = 2;
    bool scanned = false;
    while (i + 1 < data_size) {
        if (data[i] != 0xFF) {
            ++i;  // bytes between segments: the walk goes on at the next 0xFF
            continue;
        }
        const uint8_t code = data[i + 1];
        if (code == 0xFF) {  // fill before a marker (T.81 B.1.1.2)
            ++i;
            continue;
        }
        if (code == 0xD9) {
            if (scanned) return i + 2;
            i += 2;
            continue;
        }
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7) || code == 0xD8) {
            i += 2;
            continue;
        }
        if (i + 4 > data_size) return 0;
        const size_t length = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
        if (length < 2 || length > data_size - i - 2) return 0;
        i += 2 + length;
        if (code != 0xDA) continue;
        scanned = true;
        // Entropy-coded data: stuffed zeros and restart markers belong to it
        // (T.81 F.1.2.3); any other marker ends it.
        while (i + 1 < data_size) {
            const void* ff = std::memchr(data + i, 0xFF, data_size - i - 1);
            if (ff == nullptr) return 0;
            i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
            const uint8_t next = data[i + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                i += 2;
            } else if (next == 0xFF) {
                ++i;
            } else {
                break;
            }
        }
    }
    return 0;
}

void packet_inspect(size_t data_size, const uint8_t* data, int32_t frame_height,
                    packet_inspection* out) {
    *out = packet_inspection{};
    out->fields = 1;
    inspect_frame(data_size, data, &out->picture);
    const frame_inspection& first = out->picture;
    // Only a frame of half the track's height is looked at further: the
    // walk to its end costs a pass over its bytes.
    if (first.result != DEC_OK || frame_height <= 0 || first.height * 2 != frame_height) return;
    // A track of frames twice this image's height holds two fields per
    // packet: one whose second field is missing is damaged, as FFmpeg finds
    // it too, and is never shown as a picture of half the frame.
    char text[INSPECT_TEXT_SIZE];
    const size_t first_size = jpeg_image_size(data_size, data);
    const size_t second_offset =
        first_size == 0 ? data_size : next_start(data, data_size, first_size);
    if (second_offset == data_size) {
        std::snprintf(text, sizeof text,
                      "DEC_ERR_STREAM: one field of %dx%d where the track's frames are %dx%d: "
                      "the second field is missing%s",
                      first.width, first.height, first.width, frame_height,
                      first_size == 0 ? " (the first ends early)" : "");
        refuse(out, DEC_ERR_STREAM, text);
        return;
    }

    frame_inspection second;
    inspect_frame(data_size - second_offset, data + second_offset, &second);
    if (second.result != DEC_OK) {
        join(text, sizeof text, second.reason, " (the second of two fields)");
        refuse(out, second.result, text);
        return;
    }
    if (second.width != first.width || second.height != first.height ||
        second.sampling_mode != first.sampling_mode || second.buffer_size != first.buffer_size) {
        std::snprintf(text, sizeof text,
                      "DEC_ERR_STREAM: two images of different sizes in one packet, %dx%d %s "
                      "then %dx%d %s, are not the two fields of a frame",
                      first.width, first.height, first.sampling, second.width, second.height,
                      second.sampling);
        refuse(out, DEC_ERR_STREAM, text);
        return;
    }
    if (first.buffer_size > std::numeric_limits<int32_t>::max() / 2) {
        refuse(out, DEC_ERR_MEMORY, "DEC_ERR_MEMORY: the woven frame would exceed 2 GB");
        return;
    }
    out->fields = 2;
    out->field_offset[0] = 0;
    out->field_size[0] = first_size;
    out->field_offset[1] = second_offset;
    out->field_size[1] = data_size - second_offset;
    out->field_buffer_size = first.buffer_size;
    out->picture.height = first.height * 2;
    out->picture.aligned_height = first.aligned_height * 2;
    out->picture.buffer_size = first.buffer_size * 2;
    out->picture.notes |= second.notes;
}

int32_t packet_decode(size_t data_size, const uint8_t* data, const packet_inspection* look,
                      uint8_t* dst, int32_t* failed_field) {
    if (failed_field != nullptr) *failed_field = -1;
    if (look->fields != 2) {
        if (data_size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return DEC_ERR_STREAM;
        return decode_frame(static_cast<int32_t>(data_size), data, 0u, dst);
    }
    const size_t field_bytes = static_cast<size_t>(look->field_buffer_size);
    auto* field = static_cast<uint8_t*>(std::malloc(field_bytes));
    if (field == nullptr) return DEC_ERR_MEMORY;
    const size_t width = static_cast<size_t>(look->picture.aligned_width);
    const size_t rows = static_cast<size_t>(look->picture.aligned_height) / 2;  // per field
    const size_t frame_luma = width * rows * 2;
    int32_t result = DEC_OK;
    for (int f = 0; f < 2 && result == DEC_OK; ++f) {
        result = decode_frame(static_cast<int32_t>(look->field_size[f]), data + look->field_offset[f],
                              0u, field);
        if (result != DEC_OK) {
            if (failed_field != nullptr) *failed_field = f;
            break;
        }
        // FFmpeg's order: the packet's first field is the bottom one.
        const size_t first_row = f == 0 ? 1 : 0;
        const size_t field_luma = width * rows;
        weave_plane(field, width, rows, dst, first_row);
        weave_plane(field + field_luma, width / 2, rows / 2, dst + frame_luma, first_row);
        weave_plane(field + field_luma + field_luma / 4, width / 2, rows / 2,
                    dst + frame_luma + frame_luma / 4, first_row);
    }
    std::free(field);
    return result;
}

void packet_explain(size_t data_size, const uint8_t* data, const packet_inspection* look,
                    int32_t result, int32_t failed_field, char* text, size_t capacity) {
    if (capacity == 0) return;
    if (look->fields != 2 || failed_field < 0 || failed_field > 1) {
        explain_decode_result(data_size, data, result, text, capacity);
        return;
    }
    char inner[INSPECT_TEXT_SIZE];
    const auto f = static_cast<size_t>(failed_field);
    explain_decode_result(look->field_size[f], data + look->field_offset[f], result, inner,
                          sizeof inner);
    join(text, capacity, inner,
         failed_field == 0 ? " (the first of two fields)" : " (the second of two fields)");
}

}  // extern "C"
