// SPDX-License-Identifier: BSD-2-Clause
#include "frame/frame_driver.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "base/processor_features.h"
#include "frame/call_state.h"
#include "huffman/mcu_generic.h"
#include "huffman/mcu_standard.h"
#include "mjframe.h"
#include "parse/entropy_segments.h"
#include "parse/headers.h"

namespace mjframe {

namespace {

// The unnamed second parameter is the context pointer that decode_options hands to its allocator;
// malloc and free have no use for it.
void* heap_allocate(size_t size, void*) { return std::malloc(size); }
void heap_release(void* block, void*) { std::free(block); }

// How the frame's MCUs divide over its restart segments; without restarts the whole scan is one
// segment.
struct segment_plan {
    int32_t segment_count;
    int32_t last_segment_mcus;  // 0: the last segment is full
    int32_t mcus_per_segment;
};

segment_plan plan_segments(const frame_info& info) {
    // Both -1 (no DRI) and an interval of 0 fail this test and give the single segment below.
    if (info.restart_interval > 0) {
        // 100 MCUs at interval 30 give 3 full segments and a rest of 10, so 4 segments with 10
        // MCUs in the last. 90 MCUs give 3 and a rest of 0, which marks the last one as full.
        int32_t count = info.mcu_count / info.restart_interval;
        const int32_t rest = info.mcu_count % info.restart_interval;
        if (rest != 0) ++count;
        return {count, rest, info.restart_interval};
    }
    return {1, 0, info.mcu_count};
}

// decode_frame, or with `checks_only` its checks up to the MCU decoding.
int32_t run_frame(int32_t data_size, const uint8_t* data, uint8_t* out_frame,
                  const decode_options& options, bool checks_only, refusal_record& why) {
    call_state state;
    prepare_call_state(state);
    header_notes notes{};
    const int32_t parsed = parse_headers(data_size, data, state.quant, state.info, state.huff,
                                         state.tables, &notes, options.force_generic);
    // Nothing is allocated yet, so this and the refusals up to the first allocation can return
    // directly.
    if (parsed != DEC_OK) {
        why = notes.refusal;
        return parsed;
    }
    const frame_info& info = state.info;
    const frame_geometry geometry = geometry_of(info);

    // The parser refuses zero sizes, so every accepted frame has MCUs.
    assert(info.mcu_count > 0);
    // The decoders write mcu_count whole MCUs: they must tile exactly the
    // rows of the planes whose size get_frame_properties reported, and their
    // columns up to the last 8 at most (8-column MCUs, an odd count), which
    // the walk fills from the last decoded column.
    const int32_t columns = info.luma_block_columns;
    const int32_t blocks = info.luma_blocks_per_mcu;
    const bool layout_ok = info.layout == MCU_GREY          ? blocks == 1 && columns == 1
                           : info.layout == MCU_FULL_CHROMA ? blocks == 1 || blocks == 2
                                                            : columns == 2;
    // The order matters: columns is known to be 1 or 2 before it divides here and in the MCU size
    // below.
    if (info.mcu_count <= 0 || !layout_ok || (columns != 1 && columns != 2) ||
        blocks % columns != 0) {
        return refuse(why, DEC_ERR_STREAM, refusal_cause::mcu_tiling, -1, info.mcu_count);
    }
    // Four luma blocks in 2 columns make a 16x16 MCU, two in 2 columns 16x8, and two in 1 column
    // 8x16.
    const int32_t mcu_width = 8 * columns;
    const int32_t mcu_height = 8 * (info.luma_blocks_per_mcu / columns);
    // Rounded up: a width of 100 with 8-pixel MCUs takes 13, covering 104 columns. Against an
    // aligned width of 112 the 8 left over pass the test below. The 64-bit type keeps the product
    // with the MCU rows from overflowing.
    const int64_t mcus_per_row = (info.comp_width[0] + mcu_width - 1) / mcu_width;
    if (geometry.aligned_height % mcu_height != 0 ||
        geometry.aligned_width - mcus_per_row * mcu_width >= 16 ||
        static_cast<int64_t>(info.mcu_count) != mcus_per_row * (geometry.aligned_height / mcu_height)) {
        return refuse(why, DEC_ERR_STREAM, refusal_cause::mcu_tiling, -1, info.mcu_count);
    }
    // No scan, or a scan header with nothing after it: there is no picture,
    // and decoding the cleared scratch would invent one.
    if (info.entropy_start >= data_size) {
        return refuse(why, DEC_ERR_STREAM, refusal_cause::no_scan, data_size);
    }

    const segment_plan plan = plan_segments(info);
    // One entry more than there are segments: the last one holds the end of the written data, read
    // back below to clear the rest.
    auto* offsets = static_cast<uint32_t*>(options.allocate(
        sizeof(uint32_t) * (static_cast<size_t>(plan.segment_count) + 1), options.context));
    if (offsets == nullptr) return refuse(why, DEC_ERR_MEMORY, refusal_cause::memory, -1);
    // The decoders are told of data_size readable bytes only, so the tail lies beyond the capacity
    // they test against.
    const size_t scratch_size = static_cast<size_t>(data_size) + SCRATCH_TAIL;
    auto* scratch = static_cast<uint8_t*>(options.allocate(scratch_size, options.context));
    if (scratch == nullptr) {
        options.release(offsets, options.context);
        return refuse(why, DEC_ERR_MEMORY, refusal_cause::memory, -1);
    }

    // From here on every outcome runs to the end of the function, where both buffers are released;
    // an early return would leak them.
    int32_t result = extract_entropy_segments(data + info.entropy_start,
                                              data_size - info.entropy_start, plan.segment_count,
                                              scratch, offsets, &why);
    if (result != DEC_OK) {
        // The extractor counts from the scan's first byte and knows no interval.
        if (why.offset >= 0) why.offset += info.entropy_start;
        if (why.cause == refusal_cause::restart_missing ||
            why.cause == refusal_cause::restart_surplus) {
            why.values[2] = plan.mcus_per_segment;
        }
    } else if (!checks_only) {
        // A stream that runs short decodes the zeros after its data.
        const uint32_t written = offsets[plan.segment_count];
        // The allocator need not clear memory, so everything after the extracted bytes is zeroed,
        // tail included. The unsigned subtraction relies on written being at most scratch_size.
        std::memset(scratch + written, 0, scratch_size - written);

        const int32_t area = geometry.aligned_width * geometry.aligned_height;
        // The job only borrows scratch and offsets, so they must outlive the decoding. The planes
        // lie back to back in out_frame: at 640x480, U starts at 307200 and V at 384000, and the
        // frame ends at 460800.
        const mcu_job job{.scratch = scratch,
                          .readable_capacity = data_size,
                          .segment_count = plan.segment_count,
                          .segment_offsets = offsets,
                          .mcus_per_segment = plan.mcus_per_segment,
                          .luma_blocks_per_mcu = info.luma_blocks_per_mcu,
                          .luma_width = info.comp_width[0],
                          .quant = component_quant_tables(state),
                          .y_plane = out_frame,
                          .u_plane = out_frame + area,
                          .v_plane = out_frame + area + area / 4,
                          .last_segment_mcus = plan.last_segment_mcus,
                          .tier = !options.baseline_kernels && processor_has_avx2()
                                      ? TIER_AVX2
                                      : TIER_BASELINE,
                          .stacked_chroma = info.stacked_chroma,
                          .layout = info.layout,
                          .luma_block_columns = info.luma_block_columns};
        // force_generic also went to parse_headers, which prepares state.huff; the two uses must
        // agree, since the generic loop reads that set.
        if (uses_standard_tables(state.tables) && !options.force_generic) {
            result = decode_mcus_fast(job) != 0 ? DEC_ERR_FAST_PATH : DEC_OK;
        } else {
            result = decode_mcus_generic(job, state.huff, {info.dc_selector, info.ac_selector});
        }
        // The offset names the start of the scan, not the place where decoding stopped. The
        // returned code is dropped because result already holds it.
        if (result != DEC_OK) refuse(why, result, refusal_cause::entropy_data, info.entropy_start);
    }
    options.release(scratch, options.context);
    options.release(offsets, options.context);
    return result;
}

}  // namespace

decode_options default_decode_options() {
    return {heap_allocate, heap_release, nullptr, false, false};
}

// run_frame takes the record by reference, so a caller without one gets a local that is thrown
// away.
int32_t decode_frame_with(int32_t data_size, const uint8_t* data, uint8_t* out_frame,
                          const decode_options& options, refusal_record* why) {
    refusal_record ignored{};
    return run_frame(data_size, data, out_frame, options, false,
                     why != nullptr ? *why : ignored);
}

int32_t check_frame(int32_t data_size, const uint8_t* data, refusal_record& why) {
    // Cleared first, so that a record reused from an earlier call does not show an old cause after
    // DEC_OK.
    why = refusal_record{refusal_cause::none, -1, {0, 0, 0}};
    // The null output is never used: with checks_only set, run_frame skips the branch that derives
    // the plane pointers and decodes.
    return run_frame(data_size, data, nullptr, default_decode_options(), true, why);
}

}  // namespace mjframe
