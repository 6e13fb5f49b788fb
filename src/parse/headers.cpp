// SPDX-License-Identifier: BSD-2-Clause
#include "parse/headers.h"

#include <algorithm>
#include <cstring>

#include "base/byte_loads.h"
#include "base/checked_memory.h"
#include "parse/huffman_segments.h"
#include "parse/marker_scan.h"

namespace mjframe {

namespace {

struct walk_state {
    int32_t data_size;
    const uint8_t* data;
    quant_slots& quant;
    frame_info& info;
    refusal_record& why;
    std::array<bool, 4> quant_filled = {false, false, false, false};
    bool sof_seen = false;
    bool supported_sof_seen = false;
    bool sos_seen = false;
    int32_t sos_at = -1;  // the first scan header's marker
    // The last SOF0, as a refusal of its layout names it: Nf and the three
    // HiVi bytes (0 past the third component).
    int32_t sof_at = -1;
    int32_t sof_components = 0;
    std::array<int32_t, 3> sof_factors = {0, 0, 0};
    // The first SOFn other than SOF0 (JPEG-LS's SOF55 included), which the
    // walk passes over: what a frame without SOF0 is, by its code.
    int32_t other_sof_at = -1;
    int32_t other_sof_code = 0;
    int32_t other_sof_precision = 0;
    // What says how three components are coded: a JFIF APP0 (always YCbCr),
    // an Adobe APP14's transform (0: RGB, as written; -1: no such segment)
    // and the SOF0's component identifiers ('R', 'G', 'B' without either
    // marker is RGB), as libjpeg reads them.
    bool jfif_seen = false;
    int32_t adobe_transform = -1;
    std::array<int32_t, 3> sof_ids = {0, 0, 0};
};

// True when data[last] exists: every reader checks the last byte it touches.
bool has(const walk_state& w, int32_t last) { return last < w.data_size; }

int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }
int32_t round_up(int32_t v, int32_t m) { return (v + m - 1) / m * m; }

// Tq 0 to 3 name their own slots; a Tq above 3 (not baseline) names slot 1,
// as chroma's table is usually there.
int32_t quant_slot(int32_t tq) { return tq <= 3 ? tq : 1; }

// The MCU grid of a supported layout: sampling mode, blocks and MCU count.
void set_layout(frame_info& info, mcu_layout layout, int32_t block_columns, int32_t block_rows,
                bool stacked) {
    const int32_t mcu_width = 8 * block_columns;
    const int32_t mcu_height = 8 * block_rows;
    // Rows are rounded to whole MCUs: mode 0 for 16-row MCUs, 1 for 8-row.
    info.sampling_mode = mcu_height == 16 ? SAMPLING_420 : SAMPLING_422;
    info.luma_blocks_per_mcu = block_columns * block_rows;
    info.luma_block_columns = block_columns;
    info.layout = layout;
    info.stacked_chroma = stacked;
    // At most 8192 x 8192 MCUs for 16-bit sizes; frames that large are
    // refused after the walk, before any size is used.
    const int64_t columns = ceil_div(info.comp_width[0], mcu_width);
    const int64_t rows = ceil_div(info.comp_height[0], mcu_height);
    info.mcu_count = static_cast<int32_t>(columns * rows);
}

// One component: the scan is not interleaved, so its MCU is one block
// whatever the factors say, and the sizes are the frame's own (T.81 A.2.2).
// Factors outside 1..4 are no baseline frame's.
int32_t read_grey_sof0(walk_state& w, int32_t pos) {
    const uint8_t* d = w.data;
    frame_info& info = w.info;
    info.comp_height = {static_cast<int32_t>(load_be16(d + pos + 4)), 0, 0};
    info.comp_width = {static_cast<int32_t>(load_be16(d + pos + 6)), 0, 0};
    info.h_factor = {d[pos + 10] >> 4, 0, 0};
    info.v_factor = {d[pos + 10] & 15, 0, 0};
    info.quant_selector[0] = d[pos + 11];
    const bool factors_ok = info.h_factor[0] >= 1 && info.h_factor[0] <= 4 &&
                            info.v_factor[0] >= 1 && info.v_factor[0] <= 4;
    if (!factors_ok) {
        if (!w.supported_sof_seen) return DEC_OK;
        return refuse(w.why, DEC_ERR_STREAM, refusal_cause::second_frame_header, pos - 1, 1);
    }
    w.supported_sof_seen = true;
    set_layout(info, MCU_GREY, 1, 1, false);
    return DEC_OK;
}

int32_t read_sof0(walk_state& w, int32_t pos, int32_t& consumed_to) {
    if (!has(w, pos + 8)) return DEC_ERR_STREAM;
    const uint8_t* d = w.data;
    // Nf components of 3 bytes each: the segment's last byte is pos + 8 + 3 Nf,
    // and the walk goes on after it (a grey frame's SOF0 is 11 bytes long).
    const int32_t components = d[pos + 8];
    if (!has(w, pos + 8 + 3 * components)) return DEC_ERR_STREAM;
    w.sof_at = pos - 1;
    w.sof_components = components;
    for (int k = 0; k < 3; ++k) w.sof_factors[k] = k < components ? d[pos + 10 + 3 * k] : 0;
    for (int k = 0; k < 3; ++k) w.sof_ids[k] = k < components ? d[pos + 9 + 3 * k] : 0;
    w.sof_seen = true;
    consumed_to = pos + 8 + 3 * components;
    if (components == 1) return read_grey_sof0(w, pos);
    if (components != 3) {
        // Two components, CMYK, ...: an unsupported sampling; sizes and
        // factors of a component layout this library does not decode are not
        // recorded.
        if (!w.supported_sof_seen) return DEC_OK;
        return refuse(w.why, DEC_ERR_STREAM, refusal_cause::second_frame_header, pos - 1,
                      components);
    }
    const int32_t y = static_cast<int32_t>(load_be16(d + pos + 4));
    const int32_t x = static_cast<int32_t>(load_be16(d + pos + 6));
    frame_info& info = w.info;
    for (int k = 0; k < 3; ++k) {
        info.h_factor[k] = d[pos + 10 + 3 * k] >> 4;
        info.v_factor[k] = d[pos + 10 + 3 * k] & 15;
        info.quant_selector[k] = d[pos + 11 + 3 * k];
    }
    const int32_t hmax = *std::max_element(info.h_factor.begin(), info.h_factor.end());
    const int32_t vmax = *std::max_element(info.v_factor.begin(), info.v_factor.end());
    for (int k = 0; k < 3; ++k) {
        // Zero factors leave zero sizes: such a sampling is refused anyway.
        info.comp_width[k] = hmax == 0 ? 0 : ceil_div(x * info.h_factor[k], hmax);
        info.comp_height[k] = vmax == 0 ? 0 : ceil_div(y * info.v_factor[k], vmax);
    }

    const auto& h = info.h_factor;
    const auto& v = info.v_factor;
    const bool h_ok = h[0] == 2 && h[1] == 1 && h[2] == 1;
    const bool is422 = h_ok && v[0] == 1 && v[1] == 1 && v[2] == 1;
    // FFmpeg's 4:2:2: luma 2x2 and chroma 1x2, the chroma ratio of 4:2:2 in
    // the 16 x 16 MCU of 4:2:0, with two blocks per chroma component, one
    // above the other. Its geometry is that of 4:2:0 (sampling mode 0), so
    // callers size and walk its planes as they do for every 16 x 16 MCU.
    const bool stacked = h_ok && v[0] == 2 && v[1] == 2 && v[2] == 2;
    const bool is420 = stacked || (h_ok && v[0] == 2 && v[1] == 1 && v[2] == 1);
    // 4:4:4: all factors equal, an MCU of one block per component or two
    // side by side (2x1) or one above the other (1x2, as FFmpeg writes it).
    const bool same = h[0] == h[1] && h[1] == h[2] && v[0] == v[1] && v[1] == v[2];
    const bool is444 = same && h[0] >= 1 && v[0] >= 1 && h[0] * v[0] <= 2;
    if (!is420 && !is422 && !is444) {
        // The sizes were just overwritten; keeping an earlier mode and MCU
        // count with them would report a buffer smaller than what is decoded.
        if (!w.supported_sof_seen) return DEC_OK;
        return refuse(w.why, DEC_ERR_STREAM, refusal_cause::second_frame_header, pos - 1, 3);
    }
    w.supported_sof_seen = true;
    if (is444) {
        set_layout(info, MCU_FULL_CHROMA, h[0], v[0], false);
    } else {
        set_layout(info, MCU_SUBSAMPLED, 2, is420 ? 2 : 1, stacked);
    }
    return DEC_OK;
}

void widen_table(const uint8_t* src, quant_table& table) {
    for (int i = 0; i < 64; ++i) table.values[i] = src[i];
}

int32_t read_dqt(walk_state& w, int32_t pos, int32_t& consumed_to) {
    if (!has(w, pos + 2)) return DEC_ERR_STREAM;
    const int32_t length = static_cast<int32_t>(load_be16(w.data + pos + 1));
    // 65 bytes per table: the Pq/Tq byte and 64 one-byte values.
    const int32_t tables = (length - 2) / 65;
    // One or two tables are read; each goes to the slot its Tq names.
    int32_t read = tables >= 2 ? 2 : 1;
    if (!has(w, pos + 2 + 65 * read)) return DEC_ERR_STREAM;
    // Further tables, while they are whole and name slot 2 or 3: a frame
    // whose Cr is on table 2 needs it. Any other third table is left to the
    // marker search, as before slots 2 and 3 were kept.
    while (read < std::min(tables, 4) && has(w, pos + 2 + 65 * (read + 1))) {
        const int32_t tq = w.data[pos + 3 + 65 * read] & 15;
        if (tq != 2 && tq != 3) break;
        ++read;
    }
    for (int32_t t = 0; t < read; ++t) {
        const int32_t tq_at = pos + 3 + 65 * t;
        const auto slot = static_cast<size_t>(quant_slot(w.data[tq_at] & 15));
        widen_table(w.data + tq_at + 1, w.quant[slot]);
        w.quant_filled[slot] = true;
    }
    consumed_to = pos + 2 + 65 * read;
    return DEC_OK;
}

int32_t read_sos(walk_state& w, int32_t pos, int32_t& consumed_to) {
    if (!has(w, pos + 3)) return DEC_ERR_STREAM;
    const int32_t header_end = pos + 2 * w.data[pos + 3] + 7;
    // The scan header's last byte is header_end - 1.
    if (!has(w, header_end - 1)) return DEC_ERR_STREAM;
    if (!w.sos_seen) {
        // Only the first scan is decoded; its entry k is frame component k.
        w.sos_seen = true;
        w.sos_at = pos - 1;
        frame_info& info = w.info;
        info.scan_components = w.data[pos + 3];
        for (int32_t k = 0; k < std::min(info.scan_components, 3); ++k) {
            info.dc_selector[static_cast<size_t>(k)] = w.data[pos + 5 + 2 * k] >> 4;
            info.ac_selector[static_cast<size_t>(k)] = w.data[pos + 5 + 2 * k] & 15;
        }
    }
    w.info.entropy_start = std::min(w.info.entropy_start, header_end);
    consumed_to = header_end;
    return DEC_OK;
}

int32_t read_dri(walk_state& w, int32_t pos, int32_t& consumed_to) {
    if (!has(w, pos + 4)) return DEC_ERR_STREAM;
    w.info.restart_interval = static_cast<int32_t>(load_be16(w.data + pos + 3));
    consumed_to = pos + 4;
    return DEC_OK;
}

// A segment skipped by its length: it occupies data[pos + 1 .. pos + length].
int32_t skip_by_length(walk_state& w, int32_t pos, int32_t& consumed_to) {
    if (!has(w, pos + 2)) return DEC_ERR_STREAM;
    const int32_t length = static_cast<int32_t>(load_be16(w.data + pos + 1));
    if (!has(w, pos + length)) return DEC_ERR_STREAM;
    consumed_to = pos + 2 + length;
    return DEC_OK;
}

bool identifier_is(const walk_state& w, int32_t pos, const char (&id)[5]) {
    if (!has(w, pos + 7)) return false;
    return std::equal(id, id + 5, w.data + pos + 3,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// A COM segment; FFmpeg's "CS=ITU601" says its input was limited range.
int32_t read_com(walk_state& w, int32_t pos, int32_t& consumed_to, header_notes& notes) {
    const int32_t result = skip_by_length(w, pos, consumed_to);
    if (result != DEC_OK) return result;
    static constexpr char tag[] = "CS=ITU601";
    constexpr int32_t tag_size = sizeof tag - 1;
    // The payload is data[pos + 3 .. pos + length], inside the frame.
    if (static_cast<int32_t>(load_be16(w.data + pos + 1)) - 2 >= tag_size &&
        std::memcmp(w.data + pos + 3, tag, tag_size) == 0) {
        notes.itu601_seen = true;
    }
    return DEC_OK;
}

// SOF1..SOF15 but DHT, JPG and DAC, and JPEG-LS's SOF55.
constexpr bool is_other_sof(uint8_t code) {
    return (code > 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) ||
           code == 0xF7;
}

int32_t read_app0(walk_state& w, int32_t pos, int32_t& consumed_to, header_notes& notes) {
    const int32_t result = skip_by_length(w, pos, consumed_to);
    if (result != DEC_OK) return result;
    // The identifier's reader may look past a short segment's end; the walk
    // goes on after the later of the two.
    if (identifier_is(w, pos, {'A', 'V', 'I', '1', '\0'})) {
        notes.avi1_seen = true;
        consumed_to = std::max(consumed_to, pos + 7);
    } else if (identifier_is(w, pos, {'J', 'F', 'I', 'F', '\0'})) {
        w.jfif_seen = true;
        consumed_to = std::max(consumed_to, pos + 14);  // last byte of the density fields
    }
    return DEC_OK;
}

// APP14 "Adobe": its transform byte (the payload's 12th) says whether three
// components are YCbCr (1) or RGB as written (0).
int32_t read_app14(walk_state& w, int32_t pos, int32_t& consumed_to) {
    const int32_t result = skip_by_length(w, pos, consumed_to);
    if (result != DEC_OK) return result;
    if (static_cast<int32_t>(load_be16(w.data + pos + 1)) >= 14 &&
        identifier_is(w, pos, {'A', 'd', 'o', 'b', 'e'})) {
        w.adobe_transform = w.data[pos + 14];
    }
    return DEC_OK;
}

// Three components coded as R, G, B: decoding them as Y, Cb, Cr would give
// a picture of the wrong colours.
bool codes_rgb(const walk_state& w) {
    if (w.jfif_seen) return false;
    if (w.adobe_transform >= 0) return w.adobe_transform == 0;
    return w.sof_ids[0] == 'R' && w.sof_ids[1] == 'G' && w.sof_ids[2] == 'B';
}

// The walk of both entry points; without a set, no Huffman table is built.
int32_t walk_headers(int32_t data_size, const uint8_t* data, quant_slots& quant,
                     frame_info& info, dht_target& tables, header_notes& notes) {
    info.sampling_mode = SAMPLING_UNSUPPORTED;
    info.entropy_start = data_size;
    notes = header_notes{false, false, false, {refusal_cause::none, -1, {0, 0, 0}}};
    refusal_record& why = notes.refusal;
    if (data_size < 1) return refuse(why, DEC_ERR_STREAM, refusal_cause::empty, -1);

    walk_state w{.data_size = data_size, .data = data, .quant = quant, .info = info, .why = why};
    bool soi_seen = false;
    int32_t pos = 0;
    int32_t consumed_to = 0;
    for (;;) {
        const int32_t r = find_marker(data + pos, info.entropy_start - pos);
        if (r == 0) break;
        pos += r;
        const uint8_t code = data[pos];
        if (!soi_seen) {
            soi_seen = code == 0xD8;
        } else if (pos >= consumed_to) {
            consumed_to = pos;
            int32_t result = DEC_OK;
            switch (code) {
                case 0xC0: result = read_sof0(w, pos, consumed_to); break;
                case 0xC4: {
                    int32_t last = pos;
                    result = read_dht_segment(last, data, data_size, tables);
                    notes.dht_seen = true;
                    consumed_to = last;
                    break;
                }
                case 0xDA: result = read_sos(w, pos, consumed_to); break;
                case 0xDB: result = read_dqt(w, pos, consumed_to); break;
                case 0xDD: result = read_dri(w, pos, consumed_to); break;
                case 0xE0: result = read_app0(w, pos, consumed_to, notes); break;
                case 0xEE: result = read_app14(w, pos, consumed_to); break;
                case 0xFE: result = read_com(w, pos, consumed_to, notes); break;
                default:
                    // APP1..APP15 (Exif, XMP, ICC, ...) are skipped whole: an Exif
                    // thumbnail is a complete JPEG of its own.
                    if (code >= 0xE1 && code <= 0xEF) result = skip_by_length(w, pos, consumed_to);
                    // Any other segment without a reader is searched like any bytes;
                    // a frame type that is not decoded is only noted, for its name.
                    if (is_other_sof(code) && w.other_sof_at < 0) {
                        w.other_sof_at = pos - 1;
                        w.other_sof_code = code;
                        w.other_sof_precision = has(w, pos + 3) ? data[pos + 3] : 0;
                    }
                    break;
            }
            if (result != DEC_OK) {
                // Every reader refuses a segment that runs past the frame,
                // unless it recorded a cause of its own.
                if (why.cause == refusal_cause::none) {
                    refuse(why, result, refusal_cause::segment_cut, pos - 1, code);
                }
                return result;
            }
        }
        if (pos >= info.entropy_start) break;
    }

    if (!soi_seen) return refuse(why, DEC_ERR_STREAM, refusal_cause::no_start_of_image, 0);
    if (!w.sof_seen) {
        if (w.other_sof_at < 0) {
            return refuse(why, DEC_ERR_STREAM, refusal_cause::no_frame_header, -1);
        }
        return refuse(why, DEC_ERR_STREAM, refusal_cause::frame_type, w.other_sof_at,
                      w.other_sof_code, w.other_sof_precision);
    }
    if (info.sampling_mode == SAMPLING_UNSUPPORTED) {
        if (w.sof_components != 3 && w.sof_components != 1) {
            return refuse(why, DEC_ERR_SAMPLING, refusal_cause::component_count, w.sof_at,
                          w.sof_components);
        }
        return refuse(why, DEC_ERR_SAMPLING, refusal_cause::sampling, w.sof_at, w.sof_factors[0],
                      w.sof_factors[1], w.sof_factors[2]);
    }
    if (info.layout != MCU_GREY && codes_rgb(w)) {
        return refuse(why, DEC_ERR_SAMPLING, refusal_cause::colour_space, w.sof_at,
                      w.adobe_transform, w.sof_ids[0] == 'R' && w.sof_ids[1] == 'G' &&
                                             w.sof_ids[2] == 'B');
    }
    const int32_t width = info.comp_width[0], height = info.comp_height[0];
    // A height or width of 0 (size defined later by DNL) is not supported.
    if (width == 0 || height == 0) {
        return refuse(why, DEC_ERR_STREAM, refusal_cause::zero_size, w.sof_at, width, height);
    }
    const int64_t aligned_w = round_up(width, 16);
    const int64_t aligned_h = round_up(height, info.sampling_mode == SAMPLING_420 ? 16 : 8);
    if (aligned_w * aligned_h * 3 > INT32_MAX) {
        return refuse(why, DEC_ERR_STREAM, refusal_cause::picture_too_large, w.sof_at, width,
                      height);
    }
    // The decoders read one scan of all components, interleaved for three:
    // a first scan of fewer (libjpeg scan scripts) cannot give the picture.
    const int32_t frame_components = info.layout == MCU_GREY ? 1 : 3;
    if (w.sos_seen && info.scan_components != frame_components) {
        return refuse(why, DEC_ERR_STREAM, refusal_cause::scan_components, w.sos_at,
                      info.scan_components);
    }
    // Baseline has two tables per class.
    for (int k = 0; k < 3; ++k) {
        if (info.dc_selector[k] > 1 || info.ac_selector[k] > 1) {
            return refuse(why, DEC_ERR_STREAM, refusal_cause::table_selector, w.sos_at, k + 1,
                          info.dc_selector[k], info.ac_selector[k]);
        }
    }
    for (int k = 0; k < 3; ++k) info.quant_selector[k] = quant_slot(info.quant_selector[k]);

    // A frame with one DQT table (every component on table 0) still decodes:
    // an unfilled slot 0 or 1 takes the other one's values, and an unfilled
    // slot 2 or 3 what slot 1 then holds (where Tq 2 and 3 landed before
    // they had slots of their own).
    if (!w.quant_filled[0] && w.quant_filled[1]) quant[0] = quant[1];
    if (!w.quant_filled[1] && w.quant_filled[0]) quant[1] = quant[0];
    for (size_t slot = 2; slot < 4; ++slot) {
        if (!w.quant_filled[slot]) quant[slot] = quant[1];
    }

    return DEC_OK;
}

}  // namespace

int32_t parse_headers(int32_t data_size, const uint8_t* data, quant_slots& quant,
                      frame_info& info, huff_table_set& set, table_choice& tables,
                      header_notes* notes_out, bool standard_set_wanted) {
    tables = table_choice::own_tables;
    dht_target target{&set, false, 0, 0};
    header_notes notes{};
    const int32_t result = walk_headers(data_size, data, quant, info, target, notes);
    if (notes_out != nullptr) *notes_out = notes;
    if (result != DEC_OK) return result;
    tables = choose_huffman_tables(target, info, notes.dht_seen, standard_set_wanted);
    return DEC_OK;
}

int32_t parse_frame_header(int32_t data_size, const uint8_t* data, quant_slots& quant,
                           frame_info& info) {
    dht_target target{nullptr, false, 0, 0};
    header_notes notes{};
    return walk_headers(data_size, data, quant, info, target, notes);
}

}  // namespace mjframe
