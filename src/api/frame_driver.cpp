/*
 * Runs one decode call: a fresh state is prepared, the headers are parsed into it, and a parse
 * error goes back to the caller unchanged. The C entry point reaches this through the default
 * options, which use the C heap.
 */
#include "api/frame_driver.h"

#include <cstdlib>

#include "api/call_state.h"
#include "mjframe.h"
#include "parse/headers.h"

namespace mjframe {

namespace {
// Ignores its second argument, as malloc needs no context; a failed allocation comes back as null.
void* heap_allocate(size_t size, void*) { return std::malloc(size); }
void heap_release(void* block, void*) { std::free(block); }
}  // namespace

decode_options default_decode_options() { return {heap_allocate, heap_release, nullptr, false}; }

int32_t decode_frame_with(int32_t data_size, const uint8_t* data, uint8_t* out_frame,
                          const decode_options& options) {
    (void)out_frame;
    (void)options;
    // Local to the call, so nothing parsed here carries over to the next frame.
    call_state state;
    prepare_call_state(state);
    const int32_t result = parse_headers(data_size, data, state.quant0, state.quant1, state.info,
                                         state.huff, state.fast_path);
    if (result != DEC_OK) return result;
    // Entropy decoding is not wired in yet: refuse rather than report a
    // picture that was never decoded.
    return DEC_ERR_STREAM;
}

}  // namespace mjframe

extern "C" int32_t decode_frame(int32_t data_size, const uint8_t* data, uint32_t reserved,
                                uint8_t* out_frame) {
    (void)reserved;  // accepted, never read
    return mjframe::decode_frame_with(data_size, data, out_frame,
                                      mjframe::default_decode_options());
}
