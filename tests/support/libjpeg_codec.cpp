// SPDX-License-Identifier: BSD-2-Clause
#include "support/libjpeg_codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>

#include <jpeglib.h>

#include "mjframe.h"

namespace testsupport {

namespace {

// mgr must stay the first member: libjpeg hands back only a pointer to its jpeg_error_mgr, and
// on_error casts that pointer to the whole struct to reach jump.
struct error_trap {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return. The jump makes
// setjmp in encode_rgb or decode_raw yield 1, which enters the failure branch there; the trap is a
// local of that function, so it is still alive.
void on_error(j_common_ptr info) {
    auto* trap = reinterpret_cast<error_trap*>(info->err);
    std::longjmp(trap->jump, 1);
}

// Quiet, but warnings are still counted: a damaged frame that libjpeg
// decodes gives one ("premature end of data segment", a code its tables
// do not have).
void silence(j_common_ptr info, int level) {
    // libjpeg passes -1 for a warning and 0 or more for trace messages. This handler replaces the
    // one that does the counting, so without the increment raw_planes::warnings would stay 0.
    if (level < 0) ++info->err->num_warnings;
}

}  // namespace

std::array<unsigned int, 64> quant_table_values(int table) {
    std::array<unsigned int, 64> v{};
    for (unsigned int i = 0; i < 64; ++i) {
        // i / 8 + i % 8 is row plus column, 0 to 14, so table 2 runs from 3 to 31 and the other
        // from 5 to 47, all within 8 bits. Entry 10 (row 1, column 2) is 9 or 14.
        v[i] = table == 2 ? 3 + 2 * (i / 8 + i % 8) : 5 + 3 * (i / 8 + i % 8);
    }
    return v;
}

// Random draws are taken in raster order, three per noise pixel and one per photo_like pixel, so
// changing the loop order or adding a draw changes every picture made from a given seed.
std::vector<uint8_t> make_picture(int width, int height, picture content, uint32_t seed) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    const double phase = seed * 0.37;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            if (content == picture::noise) {
                for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(byte(rng));
                continue;
            }
            double r = 128 + 100 * std::sin(x / 11.0 + phase) * std::cos(y / 17.0);
            double g = 128 + 90 * std::cos((x + y) / 13.0 - phase);
            double b = 128 + 110 * std::sin(y / 7.0 + x / 23.0);
            if (content == picture::photo_like) {
                // Edges and texture, as natural pictures have.
                if (((x / 24) + (y / 16)) % 3 == 0) r = 255 - r;
                // The grain lies between about -10.7 and 10.6. It is added to red and green but
                // taken from blue, so it disturbs chroma as well as luma.
                const double grain = (byte(rng) - 128) / 12.0;
                r += grain;
                g += grain;
                b -= grain;
            }
            // With the amplitudes above, values stay between about 7 and 249. The clamp matters
            // once those constants grow, because converting an out-of-range double to uint8_t is
            // undefined.
            auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
            px[0] = clamp(r);
            px[1] = clamp(g);
            px[2] = clamp(b);
        }
    }
    return rgb;
}

// Expects three bytes per pixel whatever o.components says, and returns an empty vector when
// libjpeg reports an error. The settings depend on their order: defaults first, then quality, then
// the overrides, all before jpeg_start_compress.
bytes encode_rgb(const std::vector<uint8_t>& rgb, const encode_options& o) {
    jpeg_compress_struct cinfo{};
    error_trap trap{};
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = on_error;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&cinfo);
    // With out null, libjpeg allocates the buffer itself and leaves it to the caller, hence the
    // free on both ways out.
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(o.width);
    cinfo.image_height = static_cast<JDIMENSION>(o.height);
    const int channels = o.components;
    std::vector<uint8_t> pixels;
    const size_t count = static_cast<size_t>(o.width) * o.height;
    for (size_t i = 0; i < count && channels != 3; ++i) {
        // Grey takes the red byte; the fourth CMYK channel wraps round to red. A pixel 10, 20, 30
        // becomes 10 for one channel and 10, 20, 30, 10 for four.
        for (int c = 0; c < channels; ++c) pixels.push_back(rgb[i * 3 + static_cast<size_t>(c % 3)]);
    }
    const std::vector<uint8_t>& input = channels == 3 ? rgb : pixels;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 4 ? JCS_CMYK : JCS_RGB;
    // Reads in_color_space to choose the coded colour space, and resets sampling, tables and
    // restart settings, so it has to come after the former and before the latter.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    for (int c = 0; c < channels; ++c) {
        const bool full = c == 0 || c == 3;
        cinfo.comp_info[c].h_samp_factor = full ? 2 : 1;
        // Gives 2x2, 1x1, 1x1 for 4:2:0, 2x1, 1x1, 1x1 for plain 4:2:2 and 2x2, 1x2, 1x2 for the
        // stacked form. A fourth component follows the first.
        cinfo.comp_info[c].v_samp_factor = o.stacked_422 ? 2 : full && o.is420 ? 2 : 1;
        // Only same_h is tested, so a caller that sets it must set same_v to a valid factor too.
        if (o.same_h != 0) {
            cinfo.comp_info[c].h_samp_factor = o.same_h;
            cinfo.comp_info[c].v_samp_factor = o.same_v;
        }
    }
    for (int t = 2; t < 4; ++t) {
        if (std::find(o.quant_tables.begin(), o.quant_tables.end(), t) == o.quant_tables.end()) continue;
        const std::array<unsigned int, 64> table = quant_table_values(t);
        jpeg_add_quant_table(&cinfo, t, table.data(), 100, TRUE);
    }
    cinfo.optimize_coding = o.optimize ? TRUE : FALSE;
    cinfo.restart_interval = static_cast<unsigned int>(o.restart_mcus);
    // A positive row count wins: jpeg_start_compress then derives restart_interval from it and
    // overwrites the MCU count set above.
    cinfo.restart_in_rows = o.restart_rows;
    cinfo.write_JFIF_header = o.jfif ? TRUE : FALSE;
    cinfo.dct_method = o.fast_dct ? JDCT_IFAST : JDCT_ISLOW;
    // The selector arrays have three entries, so a fourth component keeps the tables that
    // jpeg_set_defaults gave it.
    for (int c = 0; c < std::min(channels, 3); ++c) {
        cinfo.comp_info[c].quant_tbl_no = o.quant_tables[static_cast<size_t>(c)];
        cinfo.comp_info[c].dc_tbl_no = o.dc_tables[static_cast<size_t>(c)];
        cinfo.comp_info[c].ac_tbl_no = o.ac_tables[static_cast<size_t>(c)];
    }
    // Sequential scans of all coefficients (Ss 0, Se 63): still baseline.
    std::array<jpeg_scan_info, 3> script{};
    // The script assumes three components: either scans 0, 1, 2, or scan 0 followed by one with
    // components 1 and 2 (s + k with s = 1). libjpeg keeps the pointer, so the array is declared
    // outside this block.
    if (o.scans != scan_layout::interleaved) {
        const bool apart = o.scans == scan_layout::one_per_component;
        cinfo.num_scans = apart ? 3 : 2;
        for (int s = 0; s < cinfo.num_scans; ++s) {
            jpeg_scan_info& scan = script[static_cast<size_t>(s)];
            scan.comps_in_scan = apart || s == 0 ? 1 : 2;
            for (int k = 0; k < scan.comps_in_scan; ++k) scan.component_index[k] = s + k;
            scan.Ss = 0;
            scan.Se = 63;
        }
        cinfo.scan_info = script.data();
    }
    jpeg_start_compress(&cinfo, TRUE);
    const int stride = o.width * channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&input[static_cast<size_t>(cinfo.next_scanline) * stride]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // out and out_size are final only after jpeg_finish_compress, and the bytes must be copied
    // before the buffer is freed.
    bytes result(out, out + out_size);
    std::free(out);
    return result;
}

bytes encode_jpeg(const encode_options& o) {
    return encode_rgb(make_picture(o.width, o.height, o.content, o.seed), o);
}

// Check ok before using the planes: after a fatal error the sizes and samples may be incomplete.
// Damage that libjpeg can decode around leaves ok true and shows up in warnings.
raw_planes decode_raw(const bytes& frame) {
    raw_planes r;
    jpeg_decompress_struct cinfo{};
    error_trap trap{};
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = on_error;
    trap.mgr.emit_message = silence;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&cinfo);
        r.ok = false;
        return r;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, frame.data(), static_cast<unsigned long>(frame.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Raw output bypasses upsampling and colour conversion, so each plane keeps its coded
    // resolution.
    cinfo.raw_data_out = TRUE;
    cinfo.out_color_space = JCS_YCbCr;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    r.width = static_cast<int>(cinfo.image_width);
    r.height = static_cast<int>(cinfo.image_height);
    const int mcu_rows = static_cast<int>(cinfo.total_iMCU_rows);
    const int vmax = cinfo.max_v_samp_factor;
    r.components = std::min(cinfo.num_components, 3);
    for (int c = 0; c < r.components; ++c) {
        const jpeg_component_info& ci = cinfo.comp_info[c];
        // Strides cover whole blocks and planes whole MCU rows, since that is what libjpeg writes.
        // For 72x40 in 4:2:0 there are 3 MCU rows: luma is 72x48 and chroma 40x24, of which 36x20
        // is picture.
        r.stride[c] = static_cast<int>(ci.width_in_blocks) * 8;
        r.comp_width[c] = static_cast<int>(ci.downsampled_width);
        r.comp_height[c] = static_cast<int>(ci.downsampled_height);
        r.h_factor[c] = ci.h_samp_factor;
        r.v_factor[c] = ci.v_samp_factor;
        r.comp[c].assign(static_cast<size_t>(r.stride[c]) * mcu_rows * ci.v_samp_factor * 8, 0);
    }
    // On the stack: an error in the data jumps out of jpeg_read_raw_data
    // past every destructor. At most 4 x 8 rows per component (Vi <= 4).
    std::array<std::array<JSAMPROW, 32>, 3> rows{};
    JSAMPARRAY planes[3];
    for (int m = 0; m < mcu_rows; ++m) {
        for (int c = 0; c < r.components; ++c) {
            const int lines = cinfo.comp_info[c].v_samp_factor * 8;
            for (int i = 0; i < lines; ++i) {
                rows[c][i] = &r.comp[c][(static_cast<size_t>(m) * lines + i) * r.stride[c]];
            }
            planes[c] = rows[c].data();
        }
        // Each call delivers one MCU row, and libjpeg raises an error if offered fewer than vmax *
        // 8 lines (16 for 4:2:0).
        jpeg_read_raw_data(&cinfo, planes, static_cast<JDIMENSION>(vmax * 8));
    }
    jpeg_finish_decompress(&cinfo);
    // Read after jpeg_finish_decompress, which reads on to the end of the image and can still add
    // a warning.
    r.warnings = static_cast<int>(cinfo.err->num_warnings);
    jpeg_destroy_decompress(&cinfo);
    r.ok = true;
    return r;
}

i420_view reference_i420(const raw_planes& raw, bool is420) {
    i420_view v{raw.width, raw.height, {}, {}, {}};
    // The decoder's level mappings: luma 126 + s * 110 / 128, chroma
    // 128 + s * 112 / 128, for level-shifted samples s.
    for (int y = 0; y < raw.height; ++y) {
        for (int x = 0; x < raw.width; ++x) {
            // Sample 0 maps to 16 and 255 to about 235.1. The results stay fractional, so the
            // reference adds no rounding error of its own.
            const double s = raw.comp[0][static_cast<size_t>(y) * raw.stride[0] + x] - 128.0;
            v.y.push_back(126 + s * 110 / 128);
        }
    }
    const int cw = (raw.width + 1) / 2;
    const int ch = (raw.height + 1) / 2;
    for (int c = 1; c < 3; ++c) {
        auto& out = c == 1 ? v.u : v.v;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                double s;
                if (raw.components < 3) {
                    s = 128;
                } else if (is420) {
                    s = raw.comp[c][static_cast<size_t>(y) * raw.stride[c] + x];
                } else {
                    // At an odd height the second row lies below the picture: for 41 rows, y = 20
                    // reads rows 40 and 41. decode_raw keeps the padding rows, so row 41 exists.
                    const int a = raw.comp[c][static_cast<size_t>(2 * y) * raw.stride[c] + x];
                    const int b = raw.comp[c][static_cast<size_t>(2 * y + 1) * raw.stride[c] + x];
                    s = (a + b) / 2.0;
                }
                out.push_back(128 + (s - 128.0) * 112 / 128);
            }
        }
    }
    return v;
}

i420_view reference_i420(const raw_planes& raw) {
    if (raw.components == 3 && raw.h_factor[1] != raw.h_factor[0]) {
        return reference_i420(raw, raw.v_factor[1] != raw.v_factor[0]);
    }
    // 4:4:4, or grey: each output chroma sample from 2 x 2 component samples.
    i420_view v = reference_i420(raw, true);
    const int cw = (raw.width + 1) / 2;
    const int ch = (raw.height + 1) / 2;
    for (int c = 1; c < 3; ++c) {
        auto& out = c == 1 ? v.u : v.v;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                double s = 128;
                if (raw.components == 3) {
                    // At width 73 the last x is 36 and reads columns 72 and 73; the stride of 80
                    // keeps column 73 in the same row's padding.
                    const auto at = [&](int dy, int dx) {
                        return raw.comp[c][static_cast<size_t>(2 * y + dy) * raw.stride[c] +
                                           static_cast<size_t>(2 * x + dx)];
                    };
                    s = (at(0, 0) + at(0, 1) + at(1, 0) + at(1, 1)) / 4.0;
                }
                out[static_cast<size_t>(y) * cw + x] = 128 + (s - 128.0) * 112 / 128;
            }
        }
    }
    return v;
}

double plane_psnr(const std::vector<uint8_t>& decoded, int aligned_width, int aligned_height,
                  const i420_view& ref, int plane) {
    const int w = plane == 0 ? ref.width : (ref.width + 1) / 2;
    const int h = plane == 0 ? ref.height : (ref.height + 1) / 2;
    const int stride = plane == 0 ? aligned_width : aligned_width / 2;
    // The buffer holds Y, U and V at aligned size, while the reference is packed at visible size.
    // An aligned 80x48 frame has U at 3840 and V at 4800.
    const size_t area = static_cast<size_t>(aligned_width) * aligned_height;
    const size_t base = plane == 0 ? 0 : plane == 1 ? area : area + area / 4;
    const std::vector<double>& r = plane == 0 ? ref.y : plane == 1 ? ref.u : ref.v;
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double d = decoded[base + static_cast<size_t>(y) * stride + x] -
                             r[static_cast<size_t>(y) * w + x];
            sum += d * d;
        }
    }
    const double mse = sum / (static_cast<double>(w) * h);
    return mse <= 1e-12 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

decoded_frame decode_with_library(const bytes& frame, uint8_t fill) {
    decoded_frame d;
    // The copy's storage is sized to the frame, so a read past the last byte leaves the
    // allocation, where a memory checker can notice it.
    const std::vector<uint8_t> exact(frame);
    int32_t size = 0, r1 = 0, r2 = 0;
    d.result = get_frame_properties(static_cast<int32_t>(exact.size()), exact.data(), &size,
                                    &d.height, &d.width, &r1, &r2, &d.mode);
    if (d.result != DEC_OK) return d;
    d.aligned_width = (d.width + 15) / 16 * 16;
    // Mode 0 aligns to 16 rows, other modes to 8: a height of 40 becomes 48 or stays 40.
    d.aligned_height = d.mode == 0 ? (d.height + 15) / 16 * 16 : (d.height + 7) / 8 * 8;
    d.pixels.assign(static_cast<size_t>(size), fill);
    d.result = decode_frame(static_cast<int32_t>(exact.size()), exact.data(), 0, d.pixels.data());
    return d;
}

}  // namespace testsupport
