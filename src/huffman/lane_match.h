// SPDX-License-Identifier: BSD-2-Clause
// The lane matcher, the kernel family: the entry of a Huffman code found by
// a first-match scan over a table's lanes. One header per instruction set
// (lane_match_scalar.h, lane_match_sse2.h, ...), inline because the generic
// loop calls it per symbol; decode_huff_symbol below is the one place that
// picks a variant.
#pragma once

#include <cstdint>

#include "base/types.h"
#include "huffman/lane_match_scalar.h"
#if MJFRAME_USE_SSE2
#include "huffman/lane_match_sse2.h"
#endif
#if MJFRAME_USE_NEON
#include "huffman/lane_match_neon.h"
#endif

namespace mjframe {

using lane_match_fn = int32_t(const huff_table& table, uint32_t window);

// The variant the generic path uses, chosen at build time.
inline int32_t decode_huff_symbol(const huff_table& table, uint32_t window) {
#if MJFRAME_USE_SSE2
    return decode_huff_symbol_sse2(table, window);
#elif MJFRAME_USE_NEON
    return decode_huff_symbol_neon(table, window);
#else
    return decode_huff_symbol_scalar(table, window);
#endif
}

}  // namespace mjframe
