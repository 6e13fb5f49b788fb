// SPDX-License-Identifier: BSD-2-Clause
// Entropy segment extraction with segment counts taken from the first input
// bytes, and the marker scanner against its scalar reference. Source,
// scratch and offsets are exact-size heap blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mjframe.h"
#include "parse/entropy_segments.h"
#include "parse/marker_scan.h"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_extract: %s\n", what);
    std::abort();
}

template <typename T>
T* exact(size_t count) {
    return static_cast<T*>(std::malloc(count == 0 ? 1 : count * sizeof(T)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 24)) return 0;
    // Counts 0..255 mostly; with the top bit of the second byte up to 32767,
    // far more than any input here holds markers for.
    int32_t segment_count = data[0];
    if ((data[1] & 0x80) != 0) segment_count |= (data[1] & 0x7F) << 8;
    const auto len = static_cast<int32_t>(size - 2);

    uint8_t* src = exact<uint8_t>(static_cast<size_t>(len));
    if (len != 0) std::memcpy(src, data + 2, static_cast<size_t>(len));

    // The scanner: vector and scalar forms agree on every suffix start that
    // the first bytes pick, and stay inside the range.
    for (int32_t from : {0, len / 3, len / 2, len - 70, len - 1}) {
        if (from < 0 || from > len) continue;
        const int32_t r = mjframe::find_marker(src + from, len - from);
        if (r != mjframe::find_marker_scalar(src + from, len - from)) {
            finding("find_marker differs from its scalar reference");
        }
        if (r < 0 || (r > 0 && r >= len - from)) finding("find_marker result outside the range");
    }

    // The driver hands the extractor a scratch of at least len bytes.
    uint8_t* scratch = exact<uint8_t>(static_cast<size_t>(len));
    const size_t entries = static_cast<size_t>(segment_count) + 1;
    auto* offsets = exact<uint32_t>(entries);
    for (size_t i = 0; i < entries; ++i) offsets[i] = 0xFFFFFFFFu;

    const int32_t r = mjframe::extract_entropy_segments(src, len, segment_count, scratch, offsets);
    if (r != DEC_OK && r != DEC_ERR_STREAM) finding("undefined result code");
    if (r == DEC_OK) {
        if (offsets[0] != 0) finding("entry 0 is not 0");
        // Every entry a decoder reads is defined, in order, inside the data.
        for (size_t k = 1; k < entries; ++k) {
            if (offsets[k] < offsets[k - 1]) finding("segment offsets decrease or stay undefined");
        }
        if (offsets[entries - 1] > static_cast<uint32_t>(len)) finding("more bytes out than in");
    }
    std::free(offsets);
    std::free(scratch);
    std::free(src);
    return 0;
}
