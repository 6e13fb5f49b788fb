// SPDX-License-Identifier: BSD-2-Clause
#include "support/frame_builder.h"

#include <algorithm>

#include "huffman/standard_tables.h"

namespace testsupport {

// Assembles JPEG frames as byte vectors joined with operator+, which appends to its own copy of
// the left operand. The segment helpers build a payload and hand it to segment(), which adds the
// marker code and length. Contents are not validated, so a test can produce malformed headers just
// as easily as good ones. At the end, parse_frame feeds such bytes to the header parser and
// returns the resulting state.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes marker(uint8_t code) { return {0xFF, code}; }

bytes segment(uint8_t code, const bytes& payload) {
    // The length counts its own two bytes but not the marker, so a 2-byte payload stores 00 04.
    // Only 16 bits are stored, which limits a consistent payload to 65533 bytes.
    const size_t length = payload.size() + 2;
    bytes out{0xFF, code, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return out + payload;
}

bytes sof0(int width, int height, std::array<component_sampling, 3> factors,
           std::array<uint8_t, 3> tq) {
    // Sample precision 8, then height before width, both big-endian, then the component count.
    bytes p{8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
            static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3};
    for (size_t k = 0; k < 3; ++k) {
        p.push_back(static_cast<uint8_t>(k + 1));
        // One nibble per factor: 2x2 is stored as 0x22. Factors must stay below 16.
        p.push_back(static_cast<uint8_t>((factors[k].h << 4) | factors[k].v));
        p.push_back(tq[k]);
    }
    return segment(0xC0, p);
}
bytes sof0_components(int width, int height, const bytes& sampling) {
    bytes p{8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
            static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
            static_cast<uint8_t>(sampling.size())};
    for (size_t k = 0; k < sampling.size(); ++k) {
        p = p + bytes{static_cast<uint8_t>(k + 1), sampling[k], 0};
    }
    return segment(0xC0, p);
}
bytes sof0_420(int width, int height) { return sof0(width, height, {{{2, 2}, {1, 1}, {1, 1}}}); }
bytes sof0_422(int width, int height) { return sof0(width, height, {{{2, 1}, {1, 1}, {1, 1}}}); }

bytes dqt_one(int tq, const std::array<uint8_t, 64>& values) {
    // Sized first: GCC 12 for s390x warns (-Warray-bounds) on an insert
    // into a one-byte vector that it cannot prove to be a reallocation.
    bytes p(1 + values.size());
    // A selector below 16 leaves the high nibble 0, which marks 8-bit entries. The values go out
    // in the order given, without zigzag reordering.
    p[0] = static_cast<uint8_t>(tq);
    std::copy(values.begin(), values.end(), p.begin() + 1);
    return segment(0xDB, p);
}
bytes dqt_one(int tq, uint8_t value) {
    std::array<uint8_t, 64> v{};
    v.fill(value);
    return dqt_one(tq, v);
}

bytes dri(int interval) {
    return segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
}

bytes sos3() { return sos({0x00, 0x11, 0x11}); }
bytes sos(const bytes& tables) {
    bytes p{static_cast<uint8_t>(tables.size())};
    // Ids count from 1 as in the SOF0 helpers, so scan components match frame components by
    // position.
    for (size_t k = 0; k < tables.size(); ++k) p = p + bytes{static_cast<uint8_t>(k + 1), tables[k]};
    return segment(0xDA, p + bytes{0, 63, 0});
}

// The terminating NUL must be part of the string's length; a std::string made from a plain literal
// drops it.
bytes app0(const std::string& identifier_with_nul, const bytes& rest) {
    bytes p(identifier_with_nul.begin(), identifier_with_nul.end());
    return segment(0xE0, p + rest);
}

bytes com(const bytes& text) { return segment(0xFE, text); }

// The first two bytes are taken as SOI unchecked, so `frame` must hold at least two.
bytes after_soi(const bytes& frame, const bytes& segments) {
    return bytes(frame.begin(), frame.begin() + 2) + segments + bytes(frame.begin() + 2, frame.end());
}

bytes exif_app1(const bytes& thumbnail) {
    // Big-endian TIFF: header (8 bytes), an empty IFD0 that links to IFD1 at
    // offset 14, IFD1 with JPEGInterchangeFormat (0x0201) and its length
    // (0x0202), then the thumbnail at offset 14 + 2 + 2 * 12 + 4 = 44.
    const auto be32 = [](uint32_t v) {
        return bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    const auto size = static_cast<uint32_t>(thumbnail.size());
    // Offsets count from the first 'M', not from the "Exif" identifier before it. Each entry is
    // tag, type 4 (32-bit), count 1 and value; the final be32(0) ends the IFD chain. With 6 + 44
    // bytes ahead of it, the thumbnail can take up to 65483 bytes in one segment.
    const bytes tiff = bytes{'M', 'M', 0, 42} + be32(8) + bytes{0, 0} + be32(14) + bytes{0, 2} +
                       bytes{0x02, 0x01, 0, 4} + be32(1) + be32(44) + bytes{0x02, 0x02, 0, 4} +
                       be32(1) + be32(size) + be32(0);
    return segment(0xE1, bytes{'E', 'x', 'i', 'f', 0, 0} + tiff + thumbnail);
}

// The counts in `bits` are not compared with vals.size(); a mismatch goes into the frame as given.
bytes dht_table(int tc, int th, const std::array<uint8_t, 16>& bits, const bytes& vals) {
    bytes p{static_cast<uint8_t>((tc << 4) | th)};
    p.insert(p.end(), bits.begin(), bits.end());
    return p + vals;
}

bytes dht(const std::vector<bytes>& tables) {
    bytes p;
    for (const auto& t : tables) p = p + t;
    return segment(0xC4, p);
}

bytes dht_standard_table(int which) {
    using namespace mjframe;
    auto table = [](int tc, int th, const auto& t) {
        return dht_table(tc, th, t.bits, bytes(t.vals.begin(), t.vals.end()));
    };
    switch (which) {
        case 0: return table(0, 0, std_luma_dc);
        case 1: return table(0, 1, std_chroma_dc);
        case 2: return table(1, 0, std_luma_ac);
        default: return table(1, 1, std_chroma_ac);
    }
}

bytes dht_standard() {
    return dht({dht_standard_table(0), dht_standard_table(1), dht_standard_table(2),
                dht_standard_table(3)});
}

bytes standard_header(int width, int height, bool is420, int restart_interval, bool with_dht,
                      uint8_t q) {
    // SOS comes last because entropy-coded data follows it directly. The caller appends that data
    // and the EOI marker.
    bytes out = marker(0xD8) + dqt_one(0, q) + dqt_one(1, q) +
                (is420 ? sof0_420(width, height) : sof0_422(width, height));
    if (restart_interval > 0) out = out + dri(restart_interval);
    if (with_dht) out = out + dht_standard();
    return out + sos3();
}

}  // namespace testsupport

namespace testsupport {

mjframe::huff_bits_vals bits_vals_from(const std::array<uint8_t, 16>& bits, const std::vector<uint8_t>& vals) {
    mjframe::huff_bits_vals s{bits, {}};
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        // Each length points at its first symbol within the flat list: counts 0, 2, 1 give offsets
        // 0, 0, 2. A length without codes points where the next one starts, so its pointer alone
        // says nothing about use.
        s.vals[i] = vals.data() + at;
        at += bits[i];
    }
    return s;
}

parsed_frame parse_frame(const bytes& data) {
    parsed_frame p{};
    // Must precede parse_headers, which receives parts of this state to work on.
    mjframe::prepare_call_state(p.state);
    // An exact-size copy, so that a read past the end is caught by ASan.
    std::vector<uint8_t> exact(data);
    p.result = mjframe::parse_headers(static_cast<int32_t>(exact.size()), exact.data(),
                                      p.state.quant, p.state.info, p.state.huff,
                                      p.state.tables, &p.notes);
    return p;
}

}  // namespace testsupport
