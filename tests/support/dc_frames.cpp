// SPDX-License-Identifier: BSD-2-Clause
#include "support/dc_frames.h"

#include <algorithm>

#include "huffman/standard_tables.h"

namespace testsupport {

namespace {

// Builds JPEG frames in which a block holds one DC difference and an end-of-block code, together
// with the decoder output they must give. make_dc_frame walks the MCUs once: for each block it
// takes one value, encodes it through put_dc into a bit_writer, and paints the matching output
// square with luma_sample or chroma_sample, so stream and expectation can't drift apart. The code
// tables come from codes_of over the same counts and symbols that go into the DHT segment. The
// predictors and the writer's partial byte carry over from block to block, and a restart must
// clear both.
struct code {
    uint32_t bits;
    int length;
};

// Canonical codes of T.81 Annex C, indexed by symbol.
std::array<code, 256> codes_of(const std::array<uint8_t, 16>& bits, const uint8_t* vals) {
    // Symbols absent from vals keep length 0, so put() writes nothing for them.
    std::array<code, 256> out{};
    uint32_t next = 0;
    int at = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[length - 1]; ++i) out[vals[at++]] = {next++, length};
        // Moving to the next length appends a zero bit. With own_ac_bits, 0x00 gets 0; next then
        // goes 1, 2, 4, so the two 3-bit codes are 100 and 101.
        next <<= 1;
    }
    return out;
}

struct bit_writer {
    bytes out;
    uint32_t acc = 0;
    int count = 0;
    // Most significant bit first; bits of value above `length` are ignored.
    void put(uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++count == 8) flush_byte();
        }
    }
    void flush_byte() {
        out.push_back(static_cast<uint8_t>(acc));
        if (static_cast<uint8_t>(acc) == 0xFF) out.push_back(0x00);  // byte stuffing
        acc = 0;
        count = 0;
    }
    // Does nothing on a byte boundary. It must run before a marker is appended to `out` directly,
    // or the pending bits would land after the marker.
    void pad() {
        while (count != 0) put(1, 1);  // fill bits are ones
    }
};

// Bits needed for the magnitude: 0 gives 0, 5 and -5 both give 3.
int category_of(int v) {
    int a = v < 0 ? -v : v;
    int c = 0;
    while (a != 0) {
        ++c;
        a >>= 1;
    }
    return c;
}

void put_dc(bit_writer& w, const std::array<code, 256>& dc, const std::array<code, 256>& ac,
            int difference) {
    const int c = category_of(difference);
    w.put(dc[c].bits, dc[c].length);
    if (c > 0) {
        // A negative value is sent offset by 2^c - 1, which leaves its top bit clear: with c = 3,
        // 5 is sent as 101 and -5 as -5 + 8 - 1 = 2, or 010.
        const uint32_t v = difference > 0 ? static_cast<uint32_t>(difference)
                                          : static_cast<uint32_t>(difference + (1 << c) - 1);
        w.put(v, c);
    }
    w.put(ac[0x00].bits, ac[0x00].length);  // EOB
}

// A custom table set: 12 DC categories on 4-bit codes, and an AC table that
// has the EOB symbol on a 1-bit code plus filler symbols.
const std::array<uint8_t, 16> own_dc_bits{0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// In descending order, so category 11 gets code 0000 and category 0 gets 1011, unlike a table
// listed by category.
const uint8_t own_dc_vals[12] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
const std::array<uint8_t, 16> own_ac_bits{1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t own_ac_vals[3] = {0x00, 0x01, 0x11};

}  // namespace

// Dequantised by the DC multiplier 32 in 16 bits, then shifted by 5.
int level_of(int coefficient) { return static_cast<int16_t>(coefficient * 32) >> 5; }

// Coefficient 0 gives 126. For 100: 11000 >> 7 = 85, less 2, plus 128 = 211. The product is kept
// in 16 bits, so it wraps for levels above 297.
uint8_t luma_sample(int coefficient) {
    const int v = (static_cast<int16_t>(level_of(coefficient) * 110) >> 7) - 2;
    return static_cast<uint8_t>(std::clamp(v, -128, 127) + 128);
}

uint8_t chroma_sample(int coefficient) {
    const int v = static_cast<int16_t>(level_of(coefficient) * 112) >> 7;
    return static_cast<uint8_t>(std::clamp(v, -128, 127) + 128);
}

dc_frame make_dc_frame(const dc_frame_layout& layout) {
    using namespace mjframe;
    // Whole MCUs: 40x24 becomes 48x32 in 4:2:0 (6 MCUs) and 48x24 in 4:2:2 (9 MCUs).
    const int aw = (layout.width + 15) / 16 * 16;
    const int ah = layout.is420 ? (layout.height + 15) / 16 * 16 : (layout.height + 7) / 8 * 8;
    const int mcu_h = layout.is420 ? 16 : 8;
    const int per_row = aw / 16;
    const int mcus = per_row * (ah / mcu_h);
    const int luma_blocks = layout.is420 ? 4 : 2;

    std::array<code, 256> dc_luma, dc_chroma, ac_luma, ac_chroma;
    bytes tables;
    // With the standard tables `tables` stays empty and the frame carries no DHT.
    if (layout.own_tables) {
        dc_luma = dc_chroma = codes_of(own_dc_bits, own_dc_vals);
        ac_luma = ac_chroma = codes_of(own_ac_bits, own_ac_vals);
        const bytes dcv(own_dc_vals, own_dc_vals + 12);
        const bytes acv(own_ac_vals, own_ac_vals + 3);
        tables = dht({dht_table(0, 0, own_dc_bits, dcv), dht_table(0, 1, own_dc_bits, dcv),
                      dht_table(1, 0, own_ac_bits, acv), dht_table(1, 1, own_ac_bits, acv)});
    } else {
        dc_luma = codes_of(std_luma_dc.bits, std_luma_dc.vals.data());
        dc_chroma = codes_of(std_chroma_dc.bits, std_chroma_dc.vals.data());
        ac_luma = codes_of(std_luma_ac.bits, std_luma_ac.vals.data());
        ac_chroma = codes_of(std_chroma_ac.bits, std_chroma_ac.vals.data());
    }

    dc_frame f;
    f.aligned_width = aw;
    f.aligned_height = ah;
    f.data = marker(0xD8) + dqt_one(0, 8) + dqt_one(1, 8) +
             (layout.is420 ? sof0_420(layout.width, layout.height) : sof0_422(layout.width, layout.height));
    if (layout.restart_interval > 0) f.data = f.data + dri(layout.restart_interval);
    f.data = f.data + tables + sos3();

    const size_t area = static_cast<size_t>(aw) * ah;
    // One full luma plane, then Cb and Cr at a quarter of its size each, for 4:2:2 input too.
    f.expected.assign(area * 3 / 2, 0);
    bit_writer w;
    int pred[3] = {0, 0, 0};
    int restart = 0;
    for (int g = 0; g < mcus; ++g) {
        // g > 0 keeps a marker from preceding the first MCU. The marker bytes bypass put(), which
        // would stuff the FF; their number cycles through D0 to D7, and prediction restarts from
        // 0.
        if (layout.restart_interval > 0 && g > 0 && g % layout.restart_interval == 0) {
            w.pad();
            w.out.push_back(0xFF);
            w.out.push_back(static_cast<uint8_t>(0xD0 + (restart++ & 7)));
            pred[0] = pred[1] = pred[2] = 0;
        }
        const int row = g / per_row;
        const int col = g % per_row;
        for (int b = 0; b < luma_blocks + 2; ++b) {
            const int comp = b < luma_blocks ? 0 : b - luma_blocks + 1;
            const int value = static_cast<int16_t>(layout.value(g, b));
            // The decoder's predictor wraps in 16 bits, so the difference does too.
            put_dc(w, comp == 0 ? dc_luma : dc_chroma, comp == 0 ? ac_luma : ac_chroma,
                   static_cast<int16_t>(value - pred[comp]));
            pred[comp] = value;
            if (comp == 0) {
                const int y0 = row * mcu_h + 8 * (b / 2);
                const int x0 = col * 16 + 8 * (b % 2);
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        f.expected[static_cast<size_t>(y0 + y) * aw + x0 + x] = luma_sample(value);
                    }
                }
            } else {
                const size_t base = comp == 1 ? area : area + area / 4;
                // A 4:2:2 chroma block covers 8 lines but fills only 4 in the output, where chroma
                // height is halved. Its samples are all equal, so merging lines doesn't change the
                // value.
                const int rows = layout.is420 ? 8 : 4;
                for (int y = 0; y < rows; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        f.expected[base + static_cast<size_t>(row * rows + y) * (aw / 2) + col * 8 + x] =
                            chroma_sample(value);
                    }
                }
            }
        }
    }
    w.pad();
    f.data = f.data + w.out + marker(0xD9);
    return f;
}

}  // namespace testsupport
