// SPDX-License-Identifier: BSD-2-Clause
// Both MCU decoding loops against reference decoders written straight from
// the decoding each path defines (the generic path: decode_block and its
// operations in huffman/bit_reader.h; the fast path: dc_rule and the
// constant tables of huffman/standard_lookup.h), one symbol at a time and without any shortcut, on thousands
// of damaged frames: bytes of the entropy data replaced, frames cut short,
// the readable capacity lowered so that the bounds tests fire at every kind
// of position, standard-table streams through the generic loop and
// optimised-table streams through the fast path (a stream of codes that the
// other path reads as corrupt), and random Huffman tables including slots
// rebuilt over a longer table. The loops may use any speed-up, but results,
// written bytes and the point where a bounds test, a code no table holds
// (generic path) or an MCU past its segment's data stops them must not move.
// The references walk the MCUs with the loops' own walk (walk/mcu_walk.h)
// and differ in their block decoders; where the walk puts the blocks is
// checked by the golden frames and the comparisons with libjpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/processor_features.h"
#include "frame/call_state.h"
#include "huffman/mcu_standard.h"
#include "huffman/standard_lookup.h"
#include "huffman/bit_buffer.h"
#include "huffman/decode_table.h"
#include "huffman/mcu_generic.h"
#include "huffman/symbol_tables.h"
#include "huffman/symbol_words.h"
#include "idct/aan16.h"
#include "idct/coefficient_order.h"
#include "parse/entropy_segments.h"
#include "parse/headers.h"
#include "parse/huffman_segments.h"
#include "support/libjpeg_codec.h"
#include "support/oracles.h"
#include "support/reference_decode.h"
#include "support/symbol_tables_reference.h"
#include "walk/mcu_walk.h"

namespace reference {

using namespace mjframe;

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t be64(const uint8_t* p) { return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4); }

int16_t extend(uint32_t v, int32_t s) { return static_cast<int16_t>(testsupport::extend_reference(v, s)); }

// ---- Generic path: every symbol matched by the first-match lane scan on a
// fresh 32-bit window at its own position; value bits read from the stream.

// A pattern no lane matches is no code: the block decoder fails the frame.
constexpr int32_t no_code = NO_CODE_ENTRY;

int32_t match(const huff_table& t, uint32_t window) {
    const auto top8 = static_cast<uint8_t>(window >> 24);
    for (int32_t i = 0; i < std::max(16, t.short_lanes); ++i) {
        if ((top8 & t.short_masks[i]) == t.short_codes[i]) return i;
    }
    const auto top16 = static_cast<uint16_t>(window >> 16);
    for (int32_t j = 0; j < t.long_lanes; ++j) {
        if ((top16 & t.long_masks[j]) == t.long_codes[j]) {
            // A stale lane of an earlier, longer table points past the entries.
            return t.short_count + j < t.symbol_count ? t.short_count + j : no_code;
        }
    }
    return no_code;
}

uint32_t window_at(const uint8_t* segment, size_t pos) {
    return be32(segment + pos / 8) << (pos % 8);
}

// n <= 25 stream bits from pos.
uint32_t stream_bits(const uint8_t* segment, size_t pos, int32_t n) {
    return window_at(segment, pos) >> (32 - n);
}

size_t generic_block(const huff_table& dc, const huff_table& ac, const uint8_t* segment,
                     size_t pos, coef_block& coefs) {
    coefs.c.fill(0);
    int32_t e = match(dc, window_at(segment, pos));
    if (e == no_code) return SIZE_MAX;
    pos += dc.code_lengths[e];
    const int32_t dc_size = dc.symbols[e] & 15;
    if (dc_size > 0) {
        coefs.c[0] = extend(stream_bits(segment, pos, dc_size), dc_size);
        pos += static_cast<size_t>(dc_size);
    }
    int32_t k = 0;
    for (;;) {
        e = match(ac, window_at(segment, pos));
        if (e == no_code) return SIZE_MAX;
        pos += ac.code_lengths[e];
        const int32_t run = ac.symbols[e] >> 4;
        const int32_t size = ac.symbols[e] & 15;
        int16_t value = 0;
        bool end = false;
        if (size > 0) {
            value = extend(stream_bits(segment, pos, size), size);
            pos += static_cast<size_t>(size);
        } else {
            end = run != 15;
        }
        k += 1 + run;
        coefs.c[zigzag_to_natural[k]] = value;
        if (end || k >= 63) break;
    }
    return pos;
}

// Blocks always go through the full inverse DCT here: the loops' DC-only
// shortcut must give the same bytes.
struct generic_reference {
    static constexpr int32_t DONE = DEC_OK;
    static constexpr int32_t STOPPED = DEC_ERR_STREAM;
    const huff_table_set& set;
    const huffman_selectors& selectors;
    int64_t capacity;

    struct reader {
        const uint8_t* segment;
        int64_t start;
        size_t pos;
    };
    reader begin_segment(const uint8_t* segment, int64_t start) const { return {segment, start, 0}; }
    bool begin_mcu(reader& r) const {
        const int64_t last = r.pos == 0 ? 0 : static_cast<int64_t>((r.pos - 1) / 8);
        return r.start + last + 4 <= capacity;
    }
    size_t bit_position(const reader& r) const { return r.pos; }
    template <int32_t C>
    block_kind block(reader& r, coef_block& coefs) const {
        const huff_table& dc = set.slots[static_cast<size_t>(SLOT_DC0 + selectors.dc[C])];
        const huff_table& ac = set.slots[static_cast<size_t>(SLOT_AC0 + selectors.ac[C])];
        const size_t end = generic_block(dc, ac, r.segment, r.pos, coefs);
        if (end == SIZE_MAX) return BOUNDS_FAILED;  // no code
        r.pos = end;
        return WITH_AC;
    }
};

int32_t decode_generic(const mcu_job& job, const huff_table_set& set,
                       const huffman_selectors& selectors) {
    generic_reference policy{set, selectors, job.readable_capacity};
    return walk_mcus(job, policy);
}

// ---- Fast path: DC by its rules on the 32-bit value at the DC position;
// AC through the constant tables on a 64-bit window that is reloaded, after
// the bounds test, at the first AC bit and whenever a symbol does not fit.

struct cursor {
    const uint8_t* segment;
    int64_t start;
    int64_t capacity;
    size_t pos;
    bool room(int64_t bytes) const {
        return start + static_cast<int64_t>(pos / 8) + bytes <= capacity;
    }
};

bool fast_block(bool luma, cursor& c, coef_block& coefs) {
    coefs.c.fill(0);
    if (!c.room(4)) return false;
    const uint32_t w = window_at(c.segment, c.pos);
    int32_t length = 0;
    int32_t category = 0;
    if (luma && w < 0xF0000000u) {
        length = luma_dc_length[w >> 29];
        category = luma_dc_category[w >> 29];
    } else if (luma) {
        length = std::countl_one(w) + 1;
        category = std::countl_one(w) + 3;
    } else if (w < 0xC0000000u) {
        length = 2;
        category = static_cast<int32_t>(w >> 30);
    } else {
        length = std::countl_one(w) + 1;
        category = length;
    }
    category %= 16;
    if (category > 0) {
        // Bits past w read as 0.
        const uint64_t wide = static_cast<uint64_t>(w) << 32;
        coefs.c[0] = extend(static_cast<uint32_t>((wide << length) >> (64 - category)), category);
    }
    c.pos += static_cast<size_t>(length + category);

    const auto& direct = luma ? luma_ac_direct : chroma_ac_direct;
    const auto& escape = luma ? luma_ac_escape : chroma_ac_escape;
    int32_t k = 0;
    for (;;) {
        if (!c.room(8)) return false;
        uint64_t window = be64(c.segment + c.pos / 8) << (c.pos % 8);
        const size_t start = c.pos;
        const int32_t window_bits = 64 - static_cast<int32_t>(start % 8);
        int32_t used = 0;
        for (;;) {
            const auto h = static_cast<uint32_t>(window >> 32);
            const ac_direct_entry e = direct[h >> 22];
            if (e.total_bits != 0) {
                if (used + e.total_bits > window_bits) break;  // reload here
                used += e.total_bits;
                c.pos = start + static_cast<size_t>(used);
                k += 1 + e.run;
                if (k > 63) return true;
                coefs.c[zigzag_to_natural[k]] = e.value;
                window <<= e.total_bits;
            } else {
                const ac_escape_entry x = escape[escape_index(h)];
                if (used + x.code_length + x.size > window_bits) break;
                used += x.code_length + x.size;
                c.pos = start + static_cast<size_t>(used);
                window <<= x.code_length + x.size;
                k += x.run + 1;
                if (x.size > 0) {
                    const uint32_t v = (h << x.code_length) >> (32 - x.size);
                    coefs.c[zigzag_to_natural[k]] = extend(v, x.size);
                } else if (x.run != 15) {
                    return true;
                }
            }
            if (k >= 63) return true;
        }
    }
}

struct fast_reference {
    static constexpr int32_t DONE = DEC_OK;
    static constexpr int32_t STOPPED = DEC_ERR_FAST_PATH;
    int64_t capacity;

    using reader = cursor;
    reader begin_segment(const uint8_t* segment, int64_t start) const {
        return {segment, start, capacity, 0};
    }
    bool begin_mcu(reader&) const { return true; }
    size_t bit_position(const reader& r) const { return r.pos; }
    template <int32_t C>
    block_kind block(reader& r, coef_block& coefs) const {
        return fast_block(C == 0, r, coefs) ? WITH_AC : BOUNDS_FAILED;
    }
};

int32_t decode_fast(const mcu_job& job) {
    fast_reference policy{job.readable_capacity};
    return walk_mcus(job, policy);
}

}  // namespace reference

namespace {

using namespace mjframe;
using testsupport::bytes;

// A frame taken apart as the frame driver does it, ready for either loop.
struct prepared_frame {
    call_state state;
    std::unique_ptr<uint8_t[]> scratch;
    std::vector<uint32_t> offsets;
    int32_t buffer_size = 0;
    int32_t area = 0;
    mcu_job job{};
};

bool prepare(const bytes& frame, prepared_frame& p) {
    prepare_call_state(p.state);
    const auto size = static_cast<int32_t>(frame.size());
    if (parse_headers(size, frame.data(), p.state.quant, p.state.info,
                      p.state.huff, p.state.tables) != DEC_OK) {
        return false;
    }
    const frame_info& info = p.state.info;
    const frame_geometry geometry = geometry_of(info);
    // The MCU grid covers the planes' rows, and their columns but for the
    // last 8 where 8-column MCUs end early.
    const int64_t mcu_width = 8 * info.luma_block_columns;
    const int64_t mcu_height = 8 * info.luma_blocks_per_mcu / info.luma_block_columns;
    const int64_t per_row = (info.comp_width[0] + mcu_width - 1) / mcu_width;
    if (info.entropy_start >= size ||
        info.mcu_count != per_row * (geometry.aligned_height / mcu_height)) {
        return false;
    }
    int32_t segments = 1;
    int32_t rest = 0;
    int32_t per_segment = info.mcu_count;
    if (info.restart_interval > 0) {
        per_segment = info.restart_interval;
        segments = info.mcu_count / per_segment;
        rest = info.mcu_count % per_segment;
        if (rest != 0) ++segments;
    }
    const size_t scratch_size = static_cast<size_t>(size) + SCRATCH_TAIL;
    p.scratch = std::make_unique<uint8_t[]>(scratch_size);
    p.offsets.assign(static_cast<size_t>(segments) + 1, 0);
    if (extract_entropy_segments(frame.data() + info.entropy_start, size - info.entropy_start,
                                 segments, p.scratch.get(), p.offsets.data()) != DEC_OK) {
        return false;
    }
    const uint32_t written = p.offsets[static_cast<size_t>(segments)];
    std::memset(p.scratch.get() + written, 0, scratch_size - written);
    p.buffer_size = geometry.buffer_size;
    p.area = geometry.aligned_width * geometry.aligned_height;
    p.job = mcu_job{.scratch = p.scratch.get(),
                    .readable_capacity = size,
                    .segment_count = segments,
                    .segment_offsets = p.offsets.data(),
                    .mcus_per_segment = per_segment,
                    .luma_blocks_per_mcu = info.luma_blocks_per_mcu,
                    .luma_width = info.comp_width[0],
                    .quant = component_quant_tables(p.state),
                    .y_plane = nullptr,
                    .u_plane = nullptr,
                    .v_plane = nullptr,
                    .last_segment_mcus = rest,
                    .tier = TIER_BASELINE,
                    .stacked_chroma = info.stacked_chroma,
                    .layout = info.layout,
                    .luma_block_columns = info.luma_block_columns};
    return true;
}

struct planes {
    std::vector<uint8_t> bytes;
    void point(mcu_job& job, int32_t size, int32_t area) {
        bytes.assign(static_cast<size_t>(size), 0x5A);
        job.y_plane = bytes.data();
        job.u_plane = bytes.data() + area;
        job.v_plane = bytes.data() + area + area / 4;
    }
};

struct tally {
    int32_t cases = 0;
    int32_t ok = 0;
    int32_t stopped = 0;
};

// Runs one loop and its reference on the same job; false (with a message)
// when results or written bytes differ. The loop runs with every kernel set
// this processor has, the reference with the baseline one.
template <typename Library, typename Reference>
bool same_outcome(prepared_frame& p, Library library, Reference reference, tally& t,
                  std::string& why) {
    planes b;
    mcu_job job_b = p.job;
    job_b.tier = TIER_BASELINE;
    b.point(job_b, p.buffer_size, p.area);
    const int32_t want = reference(job_b);
    ++t.cases;
    (want == 0 ? t.ok : t.stopped) += 1;
    for (const kernel_tier tier : {TIER_BASELINE, TIER_AVX2}) {
        if (tier == TIER_AVX2 && !processor_has_avx2()) continue;
        planes a;
        mcu_job job_a = p.job;
        job_a.tier = tier;
        a.point(job_a, p.buffer_size, p.area);
        const int32_t got = library(job_a);
        const std::string kernels = tier == TIER_AVX2 ? " (AVX2 kernels)" : "";
        if (got != want) {
            why = "result " + std::to_string(got) + ", reference " + std::to_string(want) + kernels;
            return false;
        }
        const auto diff = std::mismatch(a.bytes.begin(), a.bytes.end(), b.bytes.begin());
        if (diff.first != a.bytes.end()) {
            why = "output byte " + std::to_string(diff.first - a.bytes.begin()) + " differs" +
                  kernels;
            return false;
        }
    }
    return true;
}

bool fast_matches(prepared_frame& p, tally& t, std::string& why) {
    return same_outcome(p, [](const mcu_job& j) { return decode_mcus_fast(j); },
                        [](const mcu_job& j) { return reference::decode_fast(j); }, t, why);
}

bool generic_matches(prepared_frame& p, const huff_table_set& set, tally& t, std::string& why,
                     const huffman_selectors& selectors = {USUAL_SELECTORS, USUAL_SELECTORS}) {
    return same_outcome(
        p, [&](const mcu_job& j) { return decode_mcus_generic(j, set, selectors); },
        [&](const mcu_job& j) { return reference::decode_generic(j, set, selectors); }, t, why);
}

std::vector<bytes> base_frames() {
    using testsupport::encode_options;
    using testsupport::picture;
    const encode_options cases[] = {
        {.width = 64, .height = 48, .is420 = true, .quality = 75},
        {.width = 48, .height = 32, .is420 = false, .quality = 90, .restart_mcus = 2},
        // long codes, large values
        {.width = 80, .height = 48, .is420 = true, .quality = 98, .content = picture::noise},
        {.width = 64, .height = 32, .is420 = false, .quality = 98, .optimize = true, .restart_mcus = 3,
         .content = picture::noise},
        {.width = 80, .height = 48, .is420 = true, .quality = 50, .optimize = true},
        {.width = 96, .height = 32, .is420 = false, .quality = 30, .optimize = true,
         .content = picture::smooth},
        {.width = 112, .height = 64, .is420 = true, .quality = 85, .restart_mcus = 5,
         .content = picture::smooth},
        {.width = 32, .height = 16, .is420 = true, .quality = 95, .optimize = true, .restart_mcus = 1,
         .content = picture::noise},
        // 4:2:2 with stacked chroma (luma 2x2, chroma 1x2): eight blocks an MCU.
        {.width = 48, .height = 32, .stacked_422 = true, .quality = 90, .restart_mcus = 2},
        {.width = 64, .height = 48, .stacked_422 = true, .quality = 98, .optimize = true,
         .content = picture::noise},
    };
    std::vector<bytes> frames;
    for (encode_options o : cases) {
        o.seed = static_cast<uint32_t>(frames.size() + 11);
        frames.push_back(testsupport::encode_jpeg(o));
    }
    return frames;
}

// Replaces a few entropy bytes, or cuts the frame short (mostly with an EOI
// after the cut, so that the extraction accepts it).
bytes damage(const bytes& frame, int32_t entropy_start, std::mt19937& rng) {
    bytes out = frame;
    const auto body = static_cast<uint32_t>(frame.size() - 2 - static_cast<size_t>(entropy_start));
    switch (rng() % 4) {
        case 0:
            break;
        case 1: {
            const size_t cut = static_cast<size_t>(entropy_start) + rng() % body;
            out.resize(cut);
            if (rng() % 4 != 0) out.insert(out.end(), {0xFF, 0xD9});
            break;
        }
        default: {
            const uint32_t count = 1 + rng() % 4;
            for (uint32_t i = 0; i < count; ++i) {
                const size_t at = static_cast<size_t>(entropy_start) + rng() % body;
                out[at] = rng() % 3 == 0 ? static_cast<uint8_t>(out[at] ^ (1u << (rng() % 8)))
                                         : static_cast<uint8_t>(rng());
            }
        }
    }
    return out;
}

// A build over a slot that keeps the earlier table's entries and lanes past
// the new one's, as no build leaves them any more (a table written into a
// slot replaces it whole): a set made by hand, which the generic loop must
// still decode inside its tables, exactly as the reference does.
bool build_over(huff_table& slot, huff_bits_vals bits_vals) {
    const huff_table earlier = slot;
    if (!build_huff_table(slot, bits_vals)) return false;
    for (int32_t e = slot.symbol_count; e < earlier.symbol_count; ++e) {
        slot.symbols[static_cast<size_t>(e)] = earlier.symbols[static_cast<size_t>(e)];
        slot.code_lengths[static_cast<size_t>(e)] = earlier.code_lengths[static_cast<size_t>(e)];
    }
    for (int32_t i = slot.short_count; i < earlier.short_count; ++i) {
        slot.short_codes[static_cast<size_t>(i)] = earlier.short_codes[static_cast<size_t>(i)];
        slot.short_masks[static_cast<size_t>(i)] = earlier.short_masks[static_cast<size_t>(i)];
    }
    for (int32_t j = slot.long_count; j < earlier.long_count; ++j) {
        slot.long_codes[static_cast<size_t>(j)] = earlier.long_codes[static_cast<size_t>(j)];
        slot.long_masks[static_cast<size_t>(j)] = earlier.long_masks[static_cast<size_t>(j)];
    }
    return true;
}

// Random Huffman tables within the code space, each with its codes in a
// random range of lengths: dense or sparse (with gaps), or many 8-bit codes.
// A slot is often built over (build_over), so that lanes of an earlier
// table stay behind the new one's, with codes shorter or longer than its own.
// Builds `slot` from the code counts `bits` with random symbols (`count` of
// them, at least the codes).
void build_with_random_symbols(huff_table& slot, const std::array<uint8_t, 16>& bits,
                               size_t count, std::mt19937& rng) {
    std::vector<uint8_t> vals(count);
    for (uint8_t& v : vals) v = static_cast<uint8_t>(rng());
    huff_bits_vals bits_vals{bits, {}};
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        bits_vals.vals[i] = vals.data() + at;
        at += bits[i];
    }
    build_over(slot, bits_vals);
}

// The second levels two builders made, entry by entry.
void expect_same_levels(const second_level& got, const second_level& want, size_t set,
                        int32_t slot) {
    ASSERT_EQ(got.count, want.count) << "set " << set << " slot " << slot;
    for (int32_t k = 0; k < want.count; ++k) {
        ASSERT_EQ(got.entries[static_cast<size_t>(k)], want.entries[static_cast<size_t>(k)])
            << "set " << set << " slot " << slot << " level " << k;
    }
}

void random_tables(huff_table_set& set, std::mt19937& rng) {
    prepare_huff_table_set(set);
    for (int32_t slot = 0; slot < 4; ++slot) {
        const uint32_t builds = rng() % 3;
        for (uint32_t b = 0; b < builds; ++b) {
            std::array<uint8_t, 16> bits{};
            const auto lo = static_cast<int32_t>(1 + rng() % 16);
            const auto hi = lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(17 - lo));
            const uint32_t shape = rng() % 3;
            uint32_t room = 2;
            int32_t total = 0;
            for (int32_t len = 1; len <= 16; ++len) {
                uint32_t take = room == 0 ? 0 : rng() % (room + 1);
                if (len < lo || len > hi) take = 0;
                if (shape == 1) take = std::min(take, 2u);                // sparse, with gaps
                if (shape == 2 && len == 8) take = std::min(room, 250u);  // many short codes
                take = std::min<uint32_t>(take, static_cast<uint32_t>(256 - total));
                bits[static_cast<size_t>(len - 1)] = static_cast<uint8_t>(take);
                total += static_cast<int32_t>(take);
                room = std::min<uint32_t>((room - take) * 2, 1u << 16);
            }
            build_with_random_symbols(set.slots[static_cast<size_t>(slot)], bits,
                                      static_cast<size_t>(total), rng);
        }
    }
}

// One symbol by the rules at bit `pos` of an 8-byte stream, in the terms
// of the symbol tables: bits taken, zigzag step (END_OF_BLOCK_STEP for a
// size-0 AC symbol other than ZRL), value.
struct rule_symbol {
    uint32_t bits;
    uint32_t step;
    int16_t value;
};

rule_symbol symbol_by_rules(const huff_table& table, bool dc, uint64_t word, size_t pos) {
    uint8_t stream[12] = {};
    for (int i = 0; i < 8; ++i) stream[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
    const int32_t e = reference::match(table, reference::window_at(stream, pos));
    if (e == reference::no_code) return {0, 0, 0};
    const int32_t length = table.code_lengths[e];
    const int32_t size = table.symbols[e] & 15;
    const int32_t run = table.symbols[e] >> 4;
    int16_t value = 0;
    if (size > 0) {
        const size_t at = pos + static_cast<size_t>(length);
        value = reference::extend(reference::stream_bits(stream, at, size), size);
    }
    int32_t step = 1 + run;
    if (!dc && size == 0 && run != 15) step = END_OF_BLOCK_STEP;
    return {static_cast<uint32_t>(length + size), static_cast<uint32_t>(step), value};
}

// A slot built two or three times with a few short codes each (up to 4 of
// each length up to 8): lanes the last build leaves behind overlap its own
// codes, so that a prefix's entry can depend on bits past the entry's own.
void rebuilt_short_table(huff_table_set& set, std::mt19937& rng) {
    prepare_huff_table_set(set);
    const uint32_t builds = 2 + rng() % 2;
    for (uint32_t b = 0; b < builds; ++b) {
        std::array<uint8_t, 16> bits{};
        const auto lo = static_cast<int32_t>(1 + rng() % 8);
        const auto hi = lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(9 - lo));
        uint32_t room = 2;
        size_t total = 0;
        for (int32_t len = lo; len <= hi; ++len) {
            room <<= (len == lo ? len - 1 : 0);
            const uint32_t take = std::min<uint32_t>(rng() % (room + 1), 4);
            bits[static_cast<size_t>(len - 1)] = static_cast<uint8_t>(take);
            total += take;
            room = (room - take) * 2;
        }
        std::vector<uint8_t> vals(total);
        for (uint8_t& v : vals) v = static_cast<uint8_t>(rng() & 0x33);
        huff_bits_vals bits_vals{bits, {}};
        size_t at = 0;
        for (size_t i = 0; i < 16; ++i) {
            bits_vals.vals[i] = vals.data() + at;
            at += bits[i];
        }
        build_over(set.slots[SLOT_AC0], bits_vals);
    }
}

// The per-frame tables of the generic loop: an entry the scan gives for a
// 10-bit prefix must be the scan's result for every stream that begins with
// it, a resolved symbol must equal the rules' decoding, and so must both
// symbols of a pair, whatever bits follow the prefix.
TEST(HuffmanLoopsReference, SymbolTablesAgreeWithTheMatcher) {
    std::mt19937_64 rng(99);
    int32_t resolved = 0;
    int32_t open = 0;
    int32_t paired = 0;
    for (int32_t trial = 0; trial < 3080; ++trial) {
        huff_table_set set;
        std::mt19937 table_rng(static_cast<uint32_t>(trial));
        if (trial < 80) {
            random_tables(set, table_rng);
        } else {
            rebuilt_short_table(set, table_rng);
        }
        for (int32_t slot = trial < 80 ? 0 : SLOT_AC0; slot < (trial < 80 ? 4 : SLOT_AC0 + 1);
             ++slot) {
            const huff_table& table = set.slots[static_cast<size_t>(slot)];
            const bool dc = slot == SLOT_DC0 || slot == SLOT_DC1;
            symbol_table symbols;
            build_symbol_table(table, dc, symbols);
            pair_table pairs;
            build_pair_table(symbols, pairs);
            for (uint32_t prefix = 0; prefix < 1024; ++prefix) {
                const int32_t e = testsupport::entry_for_prefix(table, prefix);
                if (e < 0) {
                    ++open;
                    ASSERT_EQ(symbols[prefix], 0u);
                    continue;
                }
                for (uint32_t rest = 0; rest < (trial < 80 ? 64u : 0u); ++rest) {
                    const auto window = static_cast<uint32_t>((prefix << 22) | (rest << 16) |
                                                              (rng() & 0xFFFF));
                    ASSERT_EQ(reference::match(table, window), e)
                        << "trial " << trial << " slot " << slot << " window " << window;
                }
                const uint32_t packed = symbols[prefix];
                if (packed == 0) continue;
                ++resolved;
                const pair_entry pair = pairs[prefix];
                const uint32_t first_bits = pair.first_bits;
                const bool two = pair.total != first_bits;
                paired += two && !dc ? 1 : 0;
                // Every value of the bits that follow the prefix and that the
                // second symbol's lookup can see, the rest random.
                const uint32_t next_bits = two ? first_bits : trial < 80 ? 3 : 0;
                for (uint32_t n = 0; n < (1u << next_bits); ++n) {
                    const uint64_t word = (static_cast<uint64_t>(prefix) << 54) |
                                          (static_cast<uint64_t>(n) << (54 - next_bits)) |
                                          (rng() >> (10 + next_bits));
                    const rule_symbol a = symbol_by_rules(table, dc, word, 0);
                    ASSERT_EQ(packed, pack_symbol(static_cast<int32_t>(a.bits),
                                                  static_cast<int32_t>(a.step), a.value))
                        << "trial " << trial << " slot " << slot << " prefix " << prefix;
                    if (dc) continue;
                    if (!two) {
                        ASSERT_EQ(pair, pair_word(a.bits, a.bits, a.step, 0, a.value, a.value));
                        continue;
                    }
                    const rule_symbol b = symbol_by_rules(table, false, word, a.bits);
                    ASSERT_EQ(pair, pair_word(a.bits + b.bits, a.bits, a.step, b.step, a.value,
                                              b.value))
                        << "trial " << trial << " slot " << slot << " prefix " << prefix;
                }
            }
        }
    }
    EXPECT_GT(resolved, 10000);
    EXPECT_GT(open, 100);
    EXPECT_GT(paired, 1000);
}

// One slot built from BITS, with symbols that vary in size.
void build_slot(huff_table_set& set, int32_t slot, const std::array<uint8_t, 16>& bits) {
    std::vector<uint8_t> vals(256);
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<uint8_t>(i * 37 + 5);
    huff_bits_vals bits_vals{bits, {}};
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        bits_vals.vals[i] = vals.data() + at;
        at += bits[i];
    }
    ASSERT_TRUE(build_over(set.slots[static_cast<size_t>(slot)], bits_vals));
}

// The slow words and second levels of the generic loop: every stream whose
// 10-bit prefix the symbol table leaves unresolved decodes through them to
// the code length and symbol of the scan's entry, whatever its bits past
// the 16; only open prefixes past the cap, in order, are left to the
// matcher. Tables: those of encoded frames (standard and optimised), random
// ones (some rebuilt over earlier tables), all-16-bit codes, more open
// prefixes than the cap, and a slot whose stale long lanes overlap its codes.
// The table sets both builders are checked on: those of encoded frames
// (standard and optimised), random ones (some rebuilt over earlier tables),
// all-16-bit codes, more open prefixes than the cap, and a slot whose stale
// long lanes overlap its codes.
void awkward_table_sets(std::vector<huff_table_set>& sets) {
    for (const testsupport::encode_options& o :
         {testsupport::encode_options{.width = 640, .height = 368, .quality = 90},
          testsupport::encode_options{.width = 640, .height = 368, .quality = 90, .optimize = true},
          testsupport::encode_options{.width = 256, .height = 128, .is420 = false, .quality = 98,
                                      .optimize = true, .content = testsupport::picture::noise}}) {
        prepared_frame p;
        ASSERT_TRUE(prepare(testsupport::encode_jpeg(o), p));
        sets.push_back(p.state.huff);
    }
    for (uint32_t trial = 0; trial < 40; ++trial) {
        std::mt19937 table_rng(trial + 500);
        sets.emplace_back();
        random_tables(sets.back(), table_rng);
    }
    {
        huff_table_set set;
        prepare_huff_table_set(set);
        std::array<uint8_t, 16> bits{};
        bits[15] = 255;  // 16-bit codes only
        build_slot(set, SLOT_DC0, bits);
        bits[15] = 0;
        bits[10] = 200;  // 100 open prefixes
        build_slot(set, SLOT_AC0, bits);
        // Stale 12-bit lanes under 250 8-bit codes and 6 9-bit ones.
        build_slot(set, SLOT_AC1, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0});
        build_slot(set, SLOT_AC1, {0, 0, 0, 0, 0, 0, 0, 250, 6, 0, 0, 0, 0, 0, 0, 0});
        sets.push_back(set);
    }
}

TEST(HuffmanLoopsReference, SecondLevelGivesTheMatchersEntry) {
    std::vector<huff_table_set> sets;
    awkward_table_sets(sets);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(7);
    int64_t direct = 0;
    int64_t second = 0;
    int64_t matched = 0;
    for (size_t n = 0; n < sets.size(); ++n) {
        for (int32_t slot = 0; slot < 4; ++slot) {
            const huff_table& table = sets[n].slots[static_cast<size_t>(slot)];
            symbol_table words;
            second_level levels;
            build_symbol_table(table, slot < SLOT_AC0, words, &levels);
            pair_table pairs;
            build_pair_table(words, pairs);
            int32_t open = 0;
            for (uint32_t prefix = 0; prefix < 1024; ++prefix) {
                const uint32_t word = words[prefix];
                if ((word & 0xFF) != 0) continue;
                ASSERT_EQ(pairs[prefix].total, 0);
                ASSERT_EQ(slow_word_of(pairs[prefix]), word);
                const bool is_open = testsupport::entry_for_prefix(table, prefix) == OPEN_ENTRY;
                open += is_open ? 1 : 0;
                const bool past_cap = is_open && open > SECOND_LEVEL_CAP;
                for (uint32_t s = 0; s < 64; ++s) {
                    const uint32_t top16 = (prefix << 6) | s;
                    const int32_t got = slow_entry(word, levels, top16);
                    if (got < 0) {
                        ASSERT_TRUE(past_cap) << "set " << n << " slot " << slot << " prefix " << prefix;
                        ++matched;
                        continue;
                    }
                    ASSERT_FALSE(past_cap) << "set " << n << " slot " << slot << " prefix " << prefix;
                    const int32_t e = reference::match(table, (top16 << 16) | (rng() & 0xFFFF));
                    ASSERT_EQ(got, e == reference::no_code
                                       ? 0
                                       : table.code_lengths[static_cast<size_t>(e)] |
                                             (table.symbols[static_cast<size_t>(e)] << 8))
                        << "set " << n << " slot " << slot << " bits " << top16;
                    ++((word & SLOW_SECOND) != 0 ? second : direct);
                }
            }
            ASSERT_EQ(levels.count, std::min(open, SECOND_LEVEL_CAP));
        }
    }
    EXPECT_GT(direct, 100000);
    EXPECT_GT(second, 10000);
    EXPECT_GE(matched, 64 * (100 - SECOND_LEVEL_CAP));
}

// The builder fills each code's range of windows; the reference runs the
// lane scan on every window. Both must give the same bytes, on the tables
// above, on those of the sample frames (cjpeg and FFmpeg, standard and
// optimised), and on slots rebuilt with short codes over earlier ones.
TEST(HuffmanLoopsReference, SymbolTablesEqualTheScanOfEveryWindow) {
    std::vector<huff_table_set> sets;
    awkward_table_sets(sets);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& e : std::filesystem::directory_iterator(MJFRAME_TEST_DATA)) {
        if (e.path().extension() != ".jpg") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const bytes frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        prepared_frame p;
        ASSERT_TRUE(prepare(frame, p)) << e.path();
        sets.push_back(p.state.huff);
    }
    for (uint32_t trial = 0; trial < 400; ++trial) {
        std::mt19937 table_rng(trial + 9000);
        sets.emplace_back();
        if (trial % 2 == 0) {
            random_tables(sets.back(), table_rng);
        } else {
            rebuilt_short_table(sets.back(), table_rng);
        }
    }
    for (size_t n = 0; n < sets.size(); ++n) {
        for (int32_t slot = 0; slot < 4; ++slot) {
            const huff_table& table = sets[n].slots[static_cast<size_t>(slot)];
            for (const bool dc : {true, false}) {
                symbol_table got;
                symbol_table want;
                second_level got_levels{};
                second_level want_levels{};
                build_symbol_table(table, dc, got, &got_levels);
                testsupport::reference_symbol_table(table, dc, want, &want_levels);
                ASSERT_EQ(got, want) << "set " << n << " slot " << slot;
                expect_same_levels(got_levels, want_levels, n, slot);
                if (HasFatalFailure()) return;
                build_symbol_table(table, dc, got);
                testsupport::reference_symbol_table(table, dc, want);
                ASSERT_EQ(got, want) << "set " << n << " slot " << slot;
            }
        }
    }
}

// One valid code set in one build: `codes` codes (1..256) whose lengths
// lie in [lo, hi], the tree complete when the lengths allow it, else with
// room left; symbols of every size. Gives the slot its only build.
void random_code_set(huff_table& slot, std::mt19937& rng, int32_t codes, int32_t lo, int32_t hi,
                     bool complete) {
    std::array<uint8_t, 16> bits{};
    uint64_t room = 1;  // free codes of the current length
    int32_t left = codes;
    for (int32_t len = 1; len <= 16 && left > 0; ++len) {
        room *= 2;
        if (len < lo) continue;
        const auto fit = static_cast<int32_t>(std::min<uint64_t>(room, static_cast<uint64_t>(left)));
        int32_t take = len == hi || (complete && room <= static_cast<uint64_t>(left))
                           ? fit
                           : static_cast<int32_t>(rng() % static_cast<uint32_t>(fit + 1));
        // Keep room for the rest when the tree is to be complete.
        if (complete && len < hi && take == fit && room > static_cast<uint64_t>(left)) take = fit - 1;
        bits[static_cast<size_t>(len - 1)] = static_cast<uint8_t>(take);
        room -= static_cast<uint64_t>(take);
        left -= take;
        if (len == hi) break;
    }
    build_with_random_symbols(slot, bits, 256, rng);
}

// The builders from the codes against the reference (the lane scan on every
// window, and the pair table of the lane-built symbol table) on every slot
// that decodes by its codes: random valid code sets of every shape (one
// code, only 16-bit codes, complete and incomplete trees, up to 256 codes),
// the standard set, and the tables of encoded frames; slots rebuilt over an
// earlier table must be recognised as not decoding by their codes alone
// unless they do.
TEST(HuffmanLoopsReference, BuildersFromTheCodesEqualTheReference) {
    std::vector<huff_table_set> sets;
    awkward_table_sets(sets);
    ASSERT_FALSE(HasFatalFailure());
    sets.push_back(standard_huff_set);
    std::mt19937 rng(4242);
    const struct {
        int32_t codes, lo, hi;
    } shapes[] = {{1, 1, 1},   {1, 16, 16}, {1, 5, 5},    {2, 1, 16},   {255, 16, 16},
                  {256, 8, 16}, {162, 2, 16}, {12, 2, 9}, {256, 9, 9},  {40, 11, 16}};
    for (int32_t trial = 0; trial < 600; ++trial) {
        huff_table_set set;
        prepare_huff_table_set(set);
        for (auto& slot : set.slots) {
            if (trial < 40) {
                const auto& s = shapes[static_cast<size_t>(trial) % std::size(shapes)];
                random_code_set(slot, rng, s.codes, s.lo, s.hi, trial % 4 < 2);
            } else {
                const auto lo = static_cast<int32_t>(1 + rng() % 16);
                const auto hi = lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(17 - lo));
                random_code_set(slot, rng, static_cast<int32_t>(1 + rng() % 256), lo, hi,
                                rng() % 2 == 0);
            }
        }
        sets.push_back(set);
    }
    int32_t by_codes = 0;
    int32_t by_lanes = 0;
    for (size_t n = 0; n < sets.size(); ++n) {
        for (int32_t slot = 0; slot < 4; ++slot) {
            const huff_table& table = sets[n].slots[static_cast<size_t>(slot)];
            if (!decodes_by_its_codes(table)) {
                ++by_lanes;
                continue;
            }
            ++by_codes;
            for (const bool dc : {true, false}) {
                symbol_table want;
                second_level want_levels{};
                testsupport::reference_symbol_table(table, dc, want, &want_levels);
                symbol_table got;
                second_level got_levels{};
                symbol_regions regions{};
                build_symbol_table_from_codes(table, dc, got, &got_levels, regions);
                ASSERT_EQ(got, want) << "set " << n << " slot " << slot;
                expect_same_levels(got_levels, want_levels, n, slot);
                if (HasFatalFailure()) return;
                // Regions: increasing, covering all prefixes, one word each
                // but for symbols of all 10 bits, which differ in value only.
                ASSERT_EQ(regions.start[0], 0);
                ASSERT_EQ(regions.start[static_cast<size_t>(regions.count)], 1024);
                for (int32_t r = 0; r < regions.count; ++r) {
                    const auto lo = regions.start[static_cast<size_t>(r)];
                    const auto hi = regions.start[static_cast<size_t>(r) + 1];
                    ASSERT_LT(lo, hi);
                    const uint32_t keep = (got[lo] & 0xFF) == 10 ? 0xFFFFu : 0xFFFFFFFFu;
                    ASSERT_TRUE(std::all_of(got.begin() + lo, got.begin() + hi, [&](uint32_t w) {
                        return (w & keep) == (got[lo] & keep);
                    })) << "set " << n << " slot " << slot << " region " << r;
                }
                pair_table want_pairs;
                build_pair_table(want, want_pairs);
                pair_table got_pairs;
                build_pair_table_from_regions(got, regions, got_pairs);
                // The single-symbol table of a small frame: each pair's first half.
                pair_table singles;
                build_single_pair_table(got, singles);
                for (uint32_t i = 0; i < 1024; ++i) {
                    ASSERT_EQ(got_pairs[i], want_pairs[i])
                        << "set " << n << " slot " << slot << " dc " << dc << " prefix " << i;
                    const pair_entry& p = want_pairs[i];
                    ASSERT_EQ(singles[i], p.total == 0 ? p
                                                       : pair_word(p.first_bits, p.first_bits,
                                                                   p.step1, 0, p.value1, p.value1))
                        << "set " << n << " slot " << slot << " prefix " << i;
                }
                // Without second levels too (the matcher's words are 0).
                build_symbol_table_from_codes(table, dc, got, nullptr, regions);
                testsupport::reference_symbol_table(table, dc, want);
                ASSERT_EQ(got, want) << "set " << n << " slot " << slot;
            }
        }
    }
    EXPECT_GT(by_codes, 2000);
    EXPECT_GT(by_lanes, 0);  // the stale lanes of awkward_table_sets
}

TEST(HuffmanLoopsReference, DamagedFramesDecodeExactlyAsTheReference) {
    std::mt19937 rng(2024);
    tally fast;
    tally generic;
    tally random_generic;
    for (const bytes& frame : base_frames()) {
        prepared_frame intact;
        ASSERT_TRUE(prepare(frame, intact));
        const int32_t entropy_start = intact.state.info.entropy_start;
        for (int32_t trial = 0; trial < 500; ++trial) {
            const bytes damaged = damage(frame, entropy_start, rng);
            prepared_frame p;
            if (!prepare(damaged, p)) continue;
            // Lower the readable capacity now and then, down to inside the data.
            if (rng() % 3 == 0) {
                p.job.readable_capacity = static_cast<int32_t>(rng() % (p.job.readable_capacity + 1));
            }
            std::string why;
            ASSERT_TRUE(fast_matches(p, fast, why)) << "fast path, trial " << trial << ": " << why;
            ASSERT_TRUE(generic_matches(p, p.state.huff, generic, why))
                << "generic loop, trial " << trial << ": " << why;
            if (trial % 4 == 0) {
                huff_table_set set;
                random_tables(set, rng);
                ASSERT_TRUE(generic_matches(p, set, random_generic, why))
                    << "generic loop with random tables, trial " << trial << ": " << why;
            }
        }
    }
    // Both outcomes must have been exercised often on every loop. Random
    // tables on an encoder's data meet codes they do not have, or run past
    // the data, nearly always.
    for (const tally* t : {&fast, &generic, &random_generic}) {
        EXPECT_GT(t->ok, t == &random_generic ? 0 : 100);
        EXPECT_GT(t->stopped, 50);
    }
}

// Random tables on random bits, most of them ones, so that the long codes
// and the lanes left behind by an earlier, longer table of the slot are
// reached often; restart segments of a few MCUs each.
TEST(HuffmanLoopsReference, RandomTablesOnRandomBits) {
    std::mt19937 rng(77);
    tally t;
    for (int32_t trial = 0; trial < 400; ++trial) {
        huff_table_set set;
        random_tables(set, rng);
        const auto size = static_cast<int32_t>(200 + rng() % 3000);
        std::vector<uint8_t> scratch(static_cast<size_t>(size) + SCRATCH_TAIL, 0);
        const uint32_t ones = rng() % 4;  // in eighths
        for (int32_t i = 0; i < size; ++i) {
            scratch[static_cast<size_t>(i)] = rng() % 8 < ones
                                                  ? static_cast<uint8_t>(0xFF << (rng() % 3))
                                                  : static_cast<uint8_t>(rng());
        }
        quant_table quant{};
        for (uint16_t& q : quant.values) q = static_cast<uint16_t>(1 + rng() % 40);
        // 4:2:0, 4:2:2, or 4:2:2 with stacked chroma.
        const uint32_t layout = rng() % 3;
        const int32_t blocks = layout == 1 ? 2 : 4;
        const int32_t luma_width = 16 + static_cast<int32_t>(rng() % 48);
        const int32_t rows = 1 + static_cast<int32_t>(rng() % 3);
        const int32_t mcus = (luma_width + 15) / 16 * rows;
        const int32_t per_segment = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(mcus));
        const int32_t segments = (mcus + per_segment - 1) / per_segment;
        std::vector<uint32_t> offsets(static_cast<size_t>(segments) + 1, 0);
        for (size_t i = 1; i < offsets.size(); ++i) {
            offsets[i] = offsets[i - 1] + static_cast<uint32_t>(rng() % (2 * size / segments + 1));
        }
        // Any component on either table of each class, with its own quantiser.
        std::mt19937 pick(static_cast<uint32_t>(trial));
        huffman_selectors selectors{};
        for (size_t k = 0; k < 3; ++k) {
            selectors.dc[k] = static_cast<int32_t>(pick() % 2);
            selectors.ac[k] = static_cast<int32_t>(pick() % 2);
        }
        quant_table other = quant;
        for (uint16_t& q : other.values) q = static_cast<uint16_t>(1 + pick() % 60);
        const quant_table* chroma = pick() % 2 == 0 ? &quant : &other;
        prepared_frame p;
        p.job = mcu_job{.scratch = scratch.data(),
                        .readable_capacity = size,
                        .segment_count = segments,
                        .segment_offsets = offsets.data(),
                        .mcus_per_segment = per_segment,
                        .luma_blocks_per_mcu = blocks,
                        .luma_width = luma_width,
                        .quant = {&quant, &other, chroma},
                        .y_plane = nullptr,
                        .u_plane = nullptr,
                        .v_plane = nullptr,
                        .last_segment_mcus = mcus % per_segment,
                        .tier = TIER_BASELINE,
                        .stacked_chroma = layout == 2};
        const int32_t width = (luma_width + 15) / 16 * 16;
        p.area = width * rows * 4 * blocks;
        p.buffer_size = p.area * 3 / 2;
        std::string why;
        ASSERT_TRUE(generic_matches(p, set, t, why, selectors)) << "trial " << trial << ": " << why;
        ASSERT_TRUE(fast_matches(p, t, why)) << "fast path, trial " << trial << ": " << why;
    }
    EXPECT_GT(t.ok, 100);
    EXPECT_GT(t.stopped, 50);
}

// Every segment start inside the last bytes of the capacity, and every
// capacity around the end of the data of an intact frame, for both loops.
TEST(HuffmanLoopsReference, EveryCapacityNearTheEndOfTheData) {
    for (const bytes& frame : base_frames()) {
        prepared_frame p;
        ASSERT_TRUE(prepare(frame, p));
        const auto written = static_cast<int32_t>(p.offsets.back());
        const int32_t last = std::min(written + 400, p.job.readable_capacity);
        tally t;
        for (int32_t capacity = std::max(0, written - 300); capacity <= last; ++capacity) {
            p.job.readable_capacity = capacity;
            std::string why;
            ASSERT_TRUE(fast_matches(p, t, why))
                << "fast path, capacity " << capacity << ": " << why;
            ASSERT_TRUE(generic_matches(p, p.state.huff, t, why))
                << "generic loop, capacity " << capacity << ": " << why;
        }
    }
}

}  // namespace
