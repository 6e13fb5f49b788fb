// SPDX-License-Identifier: BSD-2-Clause
// Rules every input must satisfy, shared by the robustness tests. A frame
// goes through get_frame_properties, decode_frame and the generic loop. The
// input lives in a heap block of exactly its size, so that sanitizer builds
// catch any read past it; guard bytes after the output buffer catch writes
// past the reported size in every build.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/call_state.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "parse/headers.h"

namespace robustness {

inline constexpr size_t guard_bytes = 64;
inline constexpr uint8_t guard_value = 0xC3;
// Larger frames are only parsed: their decode costs time, not coverage.
inline constexpr int32_t max_decoded_bytes = 8 << 20;

struct outcome {
    int32_t properties = -1;  // get_frame_properties
    int32_t decoded = -1;     // decode_frame; -1 when not run
    int32_t generic = -1;     // decode_frame_with, generic loop forced; -1 when not run
    std::string problem;      // first broken rule, empty when none
};

inline bool intact_guard(const std::vector<uint8_t>& buffer, size_t size) {
    for (size_t i = size; i < buffer.size(); ++i) {
        if (buffer[i] != guard_value) return false;
    }
    return true;
}

// decode_frame (or the generic loop) into `size` bytes of `fill` plus guard.
inline int32_t decode_into(const uint8_t* data, int32_t n, size_t size, uint8_t fill,
                           bool force_generic, std::vector<uint8_t>& buffer) {
    buffer.assign(size + guard_bytes, guard_value);
    std::memset(buffer.data(), fill, size);
    if (!force_generic) return decode_frame(n, data, 0, buffer.data());
    mjframe::decode_options options = mjframe::default_decode_options();
    options.force_generic = true;
    return mjframe::decode_frame_with(n, data, buffer.data(), options);
}

inline outcome check_frame(const uint8_t* bytes, size_t size) {
    outcome o;
    const auto n = static_cast<int32_t>(size);
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), bytes, size);
    const uint8_t* data = exact.get();

    int32_t out[6] = {-7, -7, -7, -7, -7, -7};
    o.properties = get_frame_properties(n, data, &out[0], &out[1], &out[2], &out[3], &out[4],
                                        &out[5]);
    // get_frame_properties walks the headers without building Huffman
    // tables; the decoder's walk builds them. Both must give the same result
    // and the same frame.
    {
        mjframe::call_state state;
        mjframe::prepare_call_state(state);
        const int32_t full = mjframe::parse_headers(n, data, state.quant, state.info, state.huff,
                                                    state.tables);
        if (full != o.properties) {
            o.problem = "the header walk with tables returned " + std::to_string(full);
            return o;
        }
        if (full == DEC_OK && (state.info.comp_width[0] != out[2] ||
                               state.info.comp_height[0] != out[1] ||
                               state.info.sampling_mode != out[5])) {
            o.problem = "the header walk with tables gives another frame";
            return o;
        }
    }
    if (o.properties != DEC_OK) {
        if (o.properties != DEC_ERR_SAMPLING && o.properties != DEC_ERR_STREAM) {
            o.problem = "get_frame_properties returned " + std::to_string(o.properties);
            return o;
        }
        for (int32_t v : out) {
            if (v != -7) o.problem = "get_frame_properties wrote an output on failure";
        }
        // The same parse fails inside decode_frame before anything is written.
        std::vector<uint8_t> buffer;
        o.decoded = decode_into(data, n, 0, 0, false, buffer);
        if (o.decoded != o.properties) o.problem = "decode_frame disagrees on a parse failure";
        if (!intact_guard(buffer, 0)) o.problem = "decode_frame wrote after a parse failure";
        return o;
    }
    const int32_t buffer_size = out[0], height = out[1], width = out[2], mode = out[5];
    const int64_t aligned_w = (width + 15) / 16 * 16;
    const int64_t row_unit = mode == 0 ? 16 : 8;
    const int64_t aligned_h = (height + row_unit - 1) / row_unit * row_unit;
    if (width < 1 || height < 1 || (mode != 0 && mode != 1) || out[3] != 1 || out[4] != 1 ||
        aligned_w * aligned_h * 3 / 2 != buffer_size) {
        o.problem = "implausible frame properties";
        return o;
    }
    if (buffer_size > max_decoded_bytes) return o;
    const auto usize = static_cast<size_t>(buffer_size);

    std::vector<uint8_t> first;
    o.decoded = decode_into(data, n, usize, 0x00, false, first);
    if (o.decoded != DEC_OK && o.decoded != DEC_ERR_STREAM && o.decoded != DEC_ERR_FAST_PATH) {
        o.problem = "decode_frame returned " + std::to_string(o.decoded);
    } else if (!intact_guard(first, usize)) {
        o.problem = "decode_frame wrote past the reported size";
    } else if (o.decoded == DEC_OK) {
        // A second run into a buffer of other bytes ends equal only if every
        // byte was written, and written the same way.
        std::vector<uint8_t> second;
        if (decode_into(data, n, usize, 0xFF, false, second) != DEC_OK ||
            std::memcmp(first.data(), second.data(), usize) != 0) {
            o.problem = "a successful decode left bytes unwritten or varies between runs";
        }
    }
    if (!o.problem.empty()) return o;

    std::vector<uint8_t> generic;
    o.generic = decode_into(data, n, usize, 0x00, true, generic);
    if (o.generic != DEC_OK && o.generic != DEC_ERR_STREAM) {
        o.problem = "the generic loop returned " + std::to_string(o.generic);
    } else if (!intact_guard(generic, usize)) {
        o.problem = "the generic loop wrote past the reported size";
    }
    return o;
}

inline outcome check_frame(const std::vector<uint8_t>& frame) {
    return check_frame(frame.data(), frame.size());
}

}  // namespace robustness
