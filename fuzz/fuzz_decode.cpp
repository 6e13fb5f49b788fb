// SPDX-License-Identifier: BSD-2-Clause
// Both entry points on one input, then the generic loop on the same input.
// The input and every output buffer are exact-size heap blocks, so that any
// read or write past them is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/call_state.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "parse/headers.h"
#include "properties_check.h"
#include "work_bound.h"

namespace {

// Frames whose output is larger than 4 MB (1080p is 3 MB) are only parsed:
// decoding them spends the run on memory traffic rather than on code paths,
// at a third of the execution rate. FUZZ_MAX_OUTPUT_MB overrides the cap,
// up to 1024.
int32_t max_output_bytes() {
    static const int32_t cap = [] {
        const char* mb = std::getenv("FUZZ_MAX_OUTPUT_MB");
        const long v = mb != nullptr ? std::strtol(mb, nullptr, 10) : 0;
        return v > 0 && v <= 1024 ? static_cast<int32_t>(v << 20) : int32_t{4 << 20};
    }();
    return cap;
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_decode: %s\n", what);
    std::abort();
}

bool is_result_code(int32_t r) {
    return r == DEC_OK || r == DEC_ERR_SAMPLING || r == DEC_ERR_STREAM || r == DEC_ERR_MEMORY ||
           r == DEC_ERR_FAST_PATH;
}

struct heap_block {
    explicit heap_block(size_t n) : p(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n))) {}
    ~heap_block() { std::free(p); }
    heap_block(const heap_block&) = delete;
    heap_block& operator=(const heap_block&) = delete;
    uint8_t* p;
};

// Reads every byte, so that a block the decoder claims to have filled is
// fully addressable, and the compiler cannot drop the read.
void touch(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    volatile uint32_t sink = sum;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) return 0;
    const auto n = static_cast<int32_t>(size);
    heap_block input(size);
    if (size != 0) std::memcpy(input.p, data, size);

    int32_t out[6] = {-7, -7, -7, -7, -7, -7};
    const int32_t props = get_frame_properties(n, input.p, &out[0], &out[1], &out[2], &out[3],
                                               &out[4], &out[5]);
    if (props != DEC_OK && props != DEC_ERR_SAMPLING && props != DEC_ERR_STREAM) {
        finding("get_frame_properties returned an undefined code");
    }
    if (props != DEC_OK) {
        for (int32_t v : out) {
            if (v != -7) finding("get_frame_properties wrote an output on failure");
        }
        // The same parse fails in decode_frame, before it touches out_frame:
        // a one-byte block catches any write.
        heap_block sentinel(1);
        sentinel.p[0] = 0x5A;
        if (decode_frame(n, input.p, 0, sentinel.p) != props) {
            finding("decode_frame disagrees with get_frame_properties on a parse failure");
        }
        if (sentinel.p[0] != 0x5A) finding("decode_frame wrote output after a parse failure");
        return 0;
    }

    if (const char* problem = properties_problem(out)) finding(problem);
    const int32_t buffer_size = out[0], mode = out[5];
    if (buffer_size > max_output_bytes()) return 0;
    const auto out_size = static_cast<size_t>(buffer_size);

    heap_block picture(out_size);
    std::memset(picture.p, 0x00, out_size);
    const int32_t decoded = decode_frame(n, input.p, 0, picture.p);
    if (!is_result_code(decoded) || decoded == DEC_ERR_SAMPLING || decoded == DEC_ERR_MEMORY) {
        finding("decode_frame returned an unexpected code");
    }

    // The generic loop on every frame, also those that take the fast path.
    heap_block generic(out_size);
    std::memset(generic.p, 0xFF, out_size);
    mjframe::decode_options options = mjframe::default_decode_options();
    options.force_generic = true;
    mjframe::refusal_record why{};
    const int32_t decoded_generic =
        mjframe::decode_frame_with(n, input.p, generic.p, options, &why);
    if (decoded_generic != DEC_OK && decoded_generic != DEC_ERR_STREAM) {
        finding("the generic loop returned an unexpected code");
    }
    // Every refusal says why, from the check that made it; the words of a
    // refusal never come from a guess.
    if ((decoded_generic != DEC_OK) != (why.cause != mjframe::refusal_cause::none)) {
        finding("a refusal without a cause, or a cause without a refusal");
    }

    mjframe::call_state state;
    mjframe::prepare_call_state(state);
    mjframe::parse_headers(n, input.p, state.quant, state.info, state.huff, state.tables);
    if (!mjframe::uses_standard_tables(state.tables)) {
        // Both calls ran the same decoder on the same input. Buffers that
        // started as 0x00 and 0xFF end equal only if every byte was written.
        if (decoded != decoded_generic) finding("the same decoder gave two results");
        if (decoded == DEC_OK && std::memcmp(picture.p, generic.p, out_size) != 0) {
            finding("a successful decode left bytes unwritten or varies between runs");
        }
        // The bytes that ended equal are the ones written: no more than n
        // bytes can hold at two bits a block, one more MCU per restart
        // segment (fuzz/README.md; fuzz_contract checks both decoders).
        int64_t segments = 1;
        for (size_t i = 0; i + 1 < size; ++i) {
            segments += input.p[i] == 0xFF && input.p[i + 1] >= 0xD0 && input.p[i + 1] <= 0xD7;
        }
        const mcu_work work = work_of_frame(n, input.p, mode);
        const int64_t bound =
            (static_cast<int64_t>(8 * size) / (2 * work.blocks) + segments) * work.bytes;
        int64_t written = 0;
        for (size_t i = 0; i < out_size; ++i) written += picture.p[i] == generic.p[i];
        if (written > bound) finding("the decoder wrote more than the input can hold");
    }
    // Corrupt codes decode differently on the two paths; only addressability
    // of the whole buffer is required.
    touch(picture.p, out_size);
    touch(generic.p, out_size);
    return 0;
}
