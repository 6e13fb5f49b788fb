// SPDX-License-Identifier: BSD-2-Clause
// Hand-made JPEG segments for tests: every byte of a fixture is visible in
// the test that uses it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using bytes = std::vector<uint8_t>;

bytes operator+(bytes a, const bytes& b);

// FF code, 16-bit length (payload + 2), payload.
bytes segment(uint8_t code, const bytes& payload);
bytes marker(uint8_t code);  // FF code

struct component_sampling {
    int h, v;
};
// Three components with the given factors and quant selectors Tq.
bytes sof0(int width, int height, std::array<component_sampling, 3> factors,
           std::array<uint8_t, 3> tq = {0, 1, 1});
// Nf = sampling.size() components with these sampling bytes (Hi << 4 | Vi), Tq 0.
bytes sof0_components(int width, int height, const bytes& sampling);
bytes sof0_420(int width, int height);
bytes sof0_422(int width, int height);

// One DQT table (8-bit) with selector tq, all values `value` unless given.
bytes dqt_one(int tq, uint8_t value);
bytes dqt_one(int tq, const std::array<uint8_t, 64>& values);
bytes dri(int interval);
bytes sos3();  // three components, tables 0/1/1, Ss 0, Se 63, Ah/Al 0
// Ns = tables.size() components 1, 2, ... with these Td << 4 | Ta bytes.
bytes sos(const bytes& tables);
bytes app0(const std::string& identifier_with_nul, const bytes& rest = {});
bytes com(const bytes& text);

// One DHT table payload (Tc/Th byte, counts, symbols), for dht().
bytes dht_table(int tc, int th, const std::array<uint8_t, 16>& bits, const bytes& vals);
bytes dht(const std::vector<bytes>& tables);
// The four standard tables (T.81 Annex K.3) as one DHT segment.
bytes dht_standard();
bytes dht_standard_table(int which);  // 0 DC0, 1 DC1, 2 AC0, 3 AC1 payload

// `frame` with `segments` put right after its SOI marker.
bytes after_soi(const bytes& frame, const bytes& segments);
// An Exif APP1 as cameras write it: "Exif", a TIFF header, an IFD1 that
// points at the thumbnail, and the thumbnail, itself a complete JPEG.
bytes exif_app1(const bytes& thumbnail);

// A complete header: SOI, DQT (both tables, all `q`), SOF0, optional DRI,
// optional DHT (standard), SOS.
bytes standard_header(int width, int height, bool is420, int restart_interval = 0,
                      bool with_dht = false, uint8_t q = 8);

}  // namespace testsupport

#include "frame/call_state.h"
#include "parse/headers.h"

namespace testsupport {

// A Huffman table over a flat HUFFVAL list, which must outlive the result.
mjframe::huff_bits_vals bits_vals_from(const std::array<uint8_t, 16>& bits, const std::vector<uint8_t>& vals);

// Prepares a call state like the entry points do and runs the header walk.
struct parsed_frame {
    int32_t result;
    mjframe::call_state state;
    mjframe::header_notes notes;
};
parsed_frame parse_frame(const bytes& data);

}  // namespace testsupport
