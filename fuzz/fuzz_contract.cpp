// SPDX-License-Identifier: BSD-2-Clause
// The documented contract of both entry points, on every input, with every
// buffer between inaccessible pages, so that a stray access faults even in
// a build without sanitizers:
//   - result codes from the documented set only;
//   - on a parse failure no output of get_frame_properties is written, and
//     decode_frame returns the same code with a read-only out_frame;
//   - the reported buffer size is the geometry formula's;
//   - the output is written inside the reported size only (one copy ends at
//     a page end, one starts at a page start); on DEC_OK every byte is
//     written, the same way twice, and under MSan none is uninitialised;
//   - a failure of either allocation gives DEC_ERR_MEMORY into a read-only
//     out_frame;
//   - the work stays within what the input holds (see work_bound_mcus), on
//     decode_frame's path and on the generic loop.
//   - a claim too large to decode in full is decoded into reserved address
//     space, and the pages written stay within the same bound.
// Plain C in the checked path (no std::string, no streams), so that MSan
// sees only instrumented code.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/processor_features.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "properties_check.h"
#include "work_bound.h"

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define CHECK_INITIALISED(p, n) __msan_check_mem_is_initialized(p, n)
#endif
#endif
#ifndef CHECK_INITIALISED
#define CHECK_INITIALISED(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Frames with a larger output are only parsed (four decodes each; 1 MB
// keeps the rate up). FUZZ_MAX_OUTPUT_MB raises it, up to 1024.
size_t max_output_bytes() {
    static const size_t cap = [] {
        const char* mb = std::getenv("FUZZ_MAX_OUTPUT_MB");
        const long v = mb != nullptr ? std::strtol(mb, nullptr, 10) : 0;
        return v > 0 && v <= 1024 ? static_cast<size_t>(v) << 20 : size_t{1} << 20;
    }();
    return cap;
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_contract: %s\n", what);
    std::abort();
}

size_t page_size() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// `size` usable bytes between two PROT_NONE pages, placed against the upper
// guard (at_end) or the lower one.
struct guarded {
    guarded(size_t size, bool at_end) : size(size) {
        const size_t page = page_size();
        span = (size + page - 1) / page * page;
        if (span == 0) span = page;  // an empty block still has an address
        total = span + 2 * page;
        void* m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) finding("mmap failed");
        base = static_cast<uint8_t*>(m);
        if (mprotect(base + page, span, PROT_READ | PROT_WRITE) != 0) finding("mprotect failed");
        p = at_end ? base + page + span - size : base + page;
    }
    ~guarded() { munmap(base, total); }
    guarded(const guarded&) = delete;
    guarded& operator=(const guarded&) = delete;
    void read_only() {
        if (mprotect(base + page_size(), span, PROT_READ) != 0) finding("mprotect failed");
    }
    uint8_t* base;
    uint8_t* p;
    size_t size, span, total;
};

struct failing_allocator {
    int fail_at;
    int requests;
    static void* allocate(size_t size, void* context) {
        auto* self = static_cast<failing_allocator*>(context);
        if (self->requests++ == self->fail_at) return nullptr;
        return std::malloc(size);
    }
    static void release(void* block, void*) { std::free(block); }
};

int32_t decode(const guarded& in, uint8_t* out, bool generic, bool baseline_kernels = false) {
    mjframe::decode_options options = mjframe::default_decode_options();
    options.force_generic = generic;
    options.baseline_kernels = baseline_kernels;
    return mjframe::decode_frame_with(static_cast<int32_t>(in.size), in.p, out, options);
}

// Where the processor runs wider kernels than the baseline, both kernel
// sets give the same result and the same bytes, also where a decode fails
// part way.
void same_with_baseline_kernels(const guarded& in, size_t size, bool generic) {
    if (!mjframe::processor_has_avx2()) return;
    std::vector<uint8_t> wide(size, 0x5A), baseline(size, 0x5A);
    if (decode(in, wide.data(), generic) != decode(in, baseline.data(), generic, true) ||
        wide != baseline) {
        finding("the baseline kernels decode otherwise than the wide ones");
    }
}

bool is_result_code(int32_t r) {
    return r == DEC_OK || r == DEC_ERR_SAMPLING || r == DEC_ERR_STREAM || r == DEC_ERR_MEMORY ||
           r == DEC_ERR_FAST_PATH;
}

// Every symbol takes at least one bit, so a block at least two (a DC
// symbol, then an AC one); an MCU of `blocks` blocks at least 2 * blocks.
// The n bytes of the input, all read as entropy-coded data, hold at most
// 8n / (2 * blocks) MCUs; each restart segment may start one more (the one
// that runs out). Segments are counted as the RSTn pairs in the input, plus
// one.
int64_t work_bound_mcus(const uint8_t* data, size_t n, int64_t blocks) {
    int64_t segments = 1;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (data[i] == 0xFF && data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7) ++segments;
    }
    return static_cast<int64_t>(8 * n) / (2 * blocks) + segments;
}

// Both copies decoded by the same call; returns the bytes written (those
// that ended equal from fills 0x00 and 0xFF).
size_t decode_twice(const guarded& in, size_t size, bool generic, int32_t& result) {
    guarded a(size, true), b(size, false);
    std::memset(a.p, 0x00, size);
    std::memset(b.p, 0xFF, size);
    result = decode(in, a.p, generic);
    if (decode(in, b.p, generic) != result) finding("two calls on one input gave two results");
    if (!is_result_code(result)) finding("decode_frame returned an undefined code");
    size_t written = 0;
    for (size_t i = 0; i < size; ++i) written += a.p[i] == b.p[i];
    if (result == DEC_OK) {
        if (written != size) finding("a successful decode left bytes unwritten or varies");
        CHECK_INITIALISED(a.p, size);
    }
    return written;
}

// A larger claim is decoded into address space reserved, never committed:
// only the pages the decoder writes cost memory (MSan would clear shadow for
// all of it, so it only parses them). Each MCU writes into at most 32 pages
// (16 luma rows, 8 rows of each chroma plane), so the pages the bound
// allows are 32 per MCU; the unit timeout catches a slow decode.
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define MJFRAME_NO_HUGE_CLAIMS 1
#endif
#endif
#ifdef MJFRAME_NO_HUGE_CLAIMS
constexpr bool kHugeClaims = false;
#else
constexpr bool kHugeClaims = true;
#endif

void huge_claim(const guarded& in, size_t out_size, int64_t bound_mcus) {
    const size_t page = page_size();
    const size_t span = (out_size + page - 1) / page * page;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;  // no address space for it: nothing to learn
    auto* out = static_cast<uint8_t*>(m);
    for (bool generic : {false, true}) {
        const int32_t r = decode(in, out, generic);
        if (!is_result_code(r)) finding("decode_frame returned an undefined code");
    }
    static unsigned char resident[1 << 20];
    const size_t pages = span / page;
    size_t touched = 0;
    for (size_t first = 0; first < pages; first += sizeof resident) {
        const size_t count = pages - first < sizeof resident ? pages - first : sizeof resident;
        if (mincore(out + first * page, count * page, resident) != 0) break;
        for (size_t i = 0; i < count; ++i) touched += resident[i] & 1;
    }
    munmap(m, span);
    // Both decoders ran into the same pages; either may write the bound.
    if (static_cast<int64_t>(touched) > 2 * 32 * bound_mcus + 2) {
        finding("a huge claim wrote more than the input can hold");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) return 0;
    guarded in(size, true);
    if (size != 0) std::memcpy(in.p, data, size);
    in.read_only();  // the input is const: a write faults too
    const auto n = static_cast<int32_t>(size);

    // The outputs sit at the end of a page of sentinels.
    guarded props_out(6 * sizeof(int32_t), true);
    auto* out = reinterpret_cast<int32_t*>(props_out.p);
    for (int k = 0; k < 6; ++k) out[k] = -7;
    const int32_t props =
        get_frame_properties(n, in.p, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
    if (props != DEC_OK && props != DEC_ERR_SAMPLING && props != DEC_ERR_STREAM) {
        finding("get_frame_properties returned an undefined code");
    }
    if (props != DEC_OK) {
        for (int k = 0; k < 6; ++k) {
            if (out[k] != -7) finding("get_frame_properties wrote an output on failure");
        }
        guarded frozen(1, false);
        frozen.read_only();
        if (decode_frame(n, in.p, 0, frozen.p) != props) {
            finding("decode_frame disagrees with get_frame_properties on a parse failure");
        }
        return 0;
    }

    if (const char* problem = properties_problem(out)) finding(problem);
    const int32_t buffer_size = out[0], mode = out[5];
    const auto out_size = static_cast<size_t>(buffer_size);
    const mcu_work work = work_of_frame(n, in.p, mode);
    const int64_t mcu_bytes = work.bytes;
    const int64_t bound_mcus = work_bound_mcus(in.p, size, work.blocks);
    if (out_size > max_output_bytes()) {
        if (!kHugeClaims) return 0;
        huge_claim(in, out_size, bound_mcus);
        return 0;
    }
    const int64_t bound = bound_mcus * mcu_bytes;
    int32_t decoded = -1, generic = -1;
    if (static_cast<int64_t>(decode_twice(in, out_size, false, decoded)) > bound) {
        finding("decode_frame wrote more than the input can hold");
    }
    if (decoded == DEC_ERR_SAMPLING) finding("decode_frame refused a sampling the parse accepted");
    if (static_cast<int64_t>(decode_twice(in, out_size, true, generic)) > bound) {
        finding("the generic loop wrote more than the input can hold");
    }
    if (generic != DEC_OK && generic != DEC_ERR_STREAM) {
        finding("the generic loop returned an unexpected code");
    }
    same_with_baseline_kernels(in, out_size, false);
    same_with_baseline_kernels(in, out_size, true);

    // Allocation failure, first and second buffer: nothing written.
    for (int fail_at = 0; fail_at < 2; ++fail_at) {
        failing_allocator a{fail_at, 0};
        const mjframe::decode_options options{failing_allocator::allocate,
                                              failing_allocator::release, &a, false, false};
        guarded frozen(out_size, true);
        frozen.read_only();
        const int32_t r = mjframe::decode_frame_with(n, in.p, frozen.p, options);
        // Frames refused before the allocations never reach them.
        if (a.requests == 0 ? r == DEC_OK || r == DEC_ERR_MEMORY : r != DEC_ERR_MEMORY) {
            finding("an allocation failure gave another result");
        }
        if (a.requests == 0) break;
    }
    return 0;
}
