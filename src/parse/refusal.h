// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <array>
#include <cstdint>

namespace mjframe {

// Why the parser, the extractor or the frame driver refused a frame. Each
// cause is recorded by the check that refuses, with what that check saw, so
// that the words a user reads never come from a second guess at the bytes.
// The inspection turns a cause into words through one table; a new cause
// is a row there.
enum class refusal_cause : uint8_t {
    none,                 // the frame was taken (or not examined)
    empty,                // no byte at all
    no_start_of_image,    // no FF D8 anywhere: not a JPEG frame
    segment_cut,          // {code}: the segment at `offset` runs past the end
    frame_type,           // {code, precision}: an SOFn other than SOF0, and no SOF0
    no_frame_header,      // no SOF0 and no other SOFn
    component_count,      // {count}: an SOF0 with other than 3 components
    sampling,             // {Y, Cb, Cr HiVi bytes}: factors not decoded
    colour_space,         // {Adobe transform or -1, ids R G B}: three components coded as RGB
    second_frame_header,  // {count}: an SOF0 with a layout not decoded after one that is
    zero_size,            // {width, height}: a 0 (DNL) in the frame header
    picture_too_large,    // {width, height}: planes above what the result's sizes hold
    scan_components,      // {count}: a first scan of other than 3 components
    table_selector,       // {component, DC, AC}: a Huffman table selector above 1
    no_scan,              // no entropy-coded data after the headers
    data_unterminated,    // the entropy-coded data has no EOI behind it
    restart_missing,      // {found, expected, interval}: EOI before the last interval
    restart_surplus,      // {found, expected, interval}: a marker beyond the last interval
    mcu_tiling,           // the MCUs would not tile the planes (a parser fault)
    entropy_data,         // the MCU decoder stopped: codes invalid or too few
    memory,               // a working buffer could not be allocated
};
inline constexpr int REFUSAL_CAUSE_COUNT = static_cast<int>(refusal_cause::memory) + 1;

struct refusal_record {
    refusal_cause cause;
    int32_t offset;  // byte of the frame the check looked at; -1: none in particular
    std::array<int32_t, 3> values;
};

// Records why and passes the result code on, so a refusal site stays one
// return statement.
inline int32_t refuse(refusal_record& why, int32_t code, refusal_cause cause, int32_t offset,
                      int32_t a = 0, int32_t b = 0, int32_t c = 0) {
    why = refusal_record{cause, offset, {a, b, c}};
    return code;
}

}  // namespace mjframe
