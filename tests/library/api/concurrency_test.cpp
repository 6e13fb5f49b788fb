// SPDX-License-Identifier: BSD-2-Clause
// Many threads decoding different frames at once, each into its own buffer,
// give exactly the results of decoding the same frames one after another:
// the library keeps no state between calls and shares nothing mutable.
// Built with ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/libjpeg_codec.h"

namespace {

using namespace testsupport;

struct result {
    int32_t properties;
    int32_t size;
    int32_t decoded;
    std::vector<uint8_t> pixels;
    bool operator==(const result&) const = default;
};

result decode(const bytes& frame) {
    result r{};
    int32_t h = 0, w = 0, r1 = 0, r2 = 0, mode = 0;
    r.properties = get_frame_properties(static_cast<int32_t>(frame.size()), frame.data(), &r.size,
                                        &h, &w, &r1, &r2, &mode);
    if (r.properties != DEC_OK) return r;
    r.pixels.assign(static_cast<size_t>(r.size), 0x33);
    r.decoded = decode_frame(static_cast<int32_t>(frame.size()), frame.data(), 0, r.pixels.data());
    return r;
}

std::vector<bytes> make_frames() {
    std::vector<bytes> frames;
    const encode_options options[] = {
        {.width = 320, .height = 240, .is420 = true},
        {.width = 176, .height = 144, .is420 = false},
        {.width = 200, .height = 120, .is420 = true, .optimize = true},
        {.width = 160, .height = 96, .is420 = false, .optimize = true, .restart_mcus = 5},
        {.width = 96, .height = 64, .is420 = true, .restart_rows = 1, .seed = 3},
        {.width = 128, .height = 72, .is420 = true, .quality = 95, .optimize = true, .seed = 9},
    };
    for (const auto& o : options) frames.push_back(encode_jpeg(o));
    // Failures too: a frame cut inside its entropy-coded data (the decoder
    // stops part way and leaves what it wrote) and one without EOI.
    frames.push_back(bytes(frames[0].begin(), frames[0].begin() + static_cast<long>(frames[0].size() / 2)) +
                     marker(0xD9));
    frames.push_back(bytes(frames[2].begin(), frames[2].end() - 2));
    return frames;
}

TEST(Concurrency, ParallelDecodingMatchesSerial) {
    const std::vector<bytes> frames = make_frames();
    std::vector<result> serial;
    for (const auto& f : frames) serial.push_back(decode(f));
    ASSERT_EQ(serial[0].decoded, DEC_OK);
    ASSERT_EQ(serial[2].decoded, DEC_OK);
    ASSERT_EQ(serial[6].decoded, DEC_ERR_FAST_PATH);  // standard tables: the fast path runs out

    constexpr int threads = 12;
    constexpr int rounds = 6;
    std::atomic<int> mismatches{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Start together, so that the calls overlap.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                for (size_t k = 0; k < frames.size(); ++k) {
                    // Each thread walks the frames from its own starting point.
                    const size_t i = (k + static_cast<size_t>(t)) % frames.size();
                    if (!(decode(frames[i]) == serial[i])) mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
