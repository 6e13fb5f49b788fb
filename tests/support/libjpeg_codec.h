// SPDX-License-Identifier: BSD-2-Clause
// The system's libjpeg as a peer: encodes test frames and decodes them to
// raw component planes as the reference for our output.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/frame_builder.h"

namespace testsupport {

enum class picture { smooth, noise, photo_like };

// How the components are spread over scans: one interleaved scan, as every
// Motion-JPEG encoder writes, or a sequential scan script (cjpeg -scans).
enum class scan_layout { interleaved, one_per_component, luma_then_chroma };

struct encode_options {
    int width = 64;
    int height = 48;
    bool is420 = true;
    // 4:2:2 as FFmpeg writes it: luma 2x2, chroma 1x2 (is420 is then not read).
    bool stacked_422 = false;
    // 4:4:4: every component sampled h x v (1x1, 2x1 or 1x2); 0 leaves
    // is420 and stacked_422 to decide.
    int same_h = 0, same_v = 0;
    int quality = 75;
    bool optimize = false;     // optimised (custom) Huffman tables
    int restart_mcus = 0;      // restart interval in MCUs
    int restart_rows = 0;      // restart interval in MCU rows
    bool jfif = true;
    bool fast_dct = false;
    picture content = picture::photo_like;
    uint32_t seed = 1;
    // Table selectors of Y, Cb, Cr: quantisation (Tq), DC (Td) and AC (Ta).
    // Quantisation tables 2 and 3, which libjpeg's quality setting leaves
    // undefined, get tables of their own (quant_table_values).
    std::array<int, 3> quant_tables{0, 1, 1};
    std::array<int, 3> dc_tables{0, 1, 1};
    std::array<int, 3> ac_tables{0, 1, 1};
    scan_layout scans = scan_layout::interleaved;
    // 3: YCbCr from RGB; 1: grey (the red channel); 4: CMYK (RGB and a
    // fourth channel), sampled as Y: the first three factors look like the
    // colour frame's.
    int components = 3;
};

// The natural-order table encode_rgb defines for quantisation table 2 or
// 3: unlike either table of the quality setting.
std::array<unsigned int, 64> quant_table_values(int table);

// RGB test picture, 3 bytes per pixel.
std::vector<uint8_t> make_picture(int width, int height, picture content, uint32_t seed);

bytes encode_jpeg(const encode_options& options);
bytes encode_rgb(const std::vector<uint8_t>& rgb, const encode_options& options);

// Full-range component planes as libjpeg decodes them (no upsampling).
struct raw_planes {
    int width = 0, height = 0;
    std::array<int, 3> comp_width{}, comp_height{}, stride{};
    int components = 0;             // 1 (grey) or 3; a grey frame fills comp[0] only
    std::array<int, 3> h_factor{};  // Hi of each component
    std::array<int, 3> v_factor{};  // Vi of each component
    std::array<std::vector<uint8_t>, 3> comp;
    bool ok = false;
    int warnings = 0;  // corrupt data that libjpeg decoded all the same
};
raw_planes decode_raw(const bytes& frame);

// Our output layout computed from a libjpeg decode: limited range, 4:2:0,
// 4:2:2 chroma rows averaged, visible area only (cropped to W x H and
// chroma ceil(W/2) x ceil(H/2)).
struct i420_view {
    int width, height;  // visible luma size
    std::vector<double> y, u, v;
};
i420_view reference_i420(const raw_planes& raw, bool is420);
// The same, with the chroma reduced to the 4:2:0 grid as the decoder does:
// rows averaged in pairs wherever the chroma is sampled vertically as the
// luma is (4:2:2 in either layout, 4:4:4), then columns wherever it is
// sampled horizontally as the luma is (4:4:4). A grey frame's chroma is 128.
i420_view reference_i420(const raw_planes& raw);

// PSNR of one plane of a decoded buffer against the reference, over the
// visible area. `plane` is 0 (Y), 1 (U), 2 (V).
double plane_psnr(const std::vector<uint8_t>& decoded, int aligned_width, int aligned_height,
                  const i420_view& ref, int plane);

// decode_frame into a buffer of exactly the reported size.
struct decoded_frame {
    int32_t result = -1;
    int32_t width = 0, height = 0, mode = 0;
    int32_t aligned_width = 0, aligned_height = 0;
    std::vector<uint8_t> pixels;
};
decoded_frame decode_with_library(const bytes& frame, uint8_t fill = 0xA5);

}  // namespace testsupport
