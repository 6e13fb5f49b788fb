// SPDX-License-Identifier: BSD-2-Clause
// Every prefix of small valid frames, the way a truncated transfer delivers
// them, through both entry points and the generic loop: each gives a defined
// result, no fault and no write past the reported size.
#include <gtest/gtest.h>

#include "robustness_checks.h"
#include "support/libjpeg_codec.h"

namespace {

using namespace testsupport;

struct fixture {
    const char* name;
    encode_options options;
};

// Both samplings, the standard tables (fast path) and optimised ones (generic
// path), with and without restart markers, widths that are and are not
// multiples of 16.
const fixture fixtures[] = {
    {"420 standard", {.width = 32, .height = 16, .is420 = true}},
    {"422 optimised", {.width = 40, .height = 16, .is420 = false, .optimize = true}},
    {"420 optimised, restart every MCU",
     {.width = 48, .height = 32, .is420 = true, .optimize = true, .restart_mcus = 1}},
    {"422 standard, restart every row",
     {.width = 40, .height = 24, .is420 = false, .restart_rows = 1}},
    {"420 standard, restart every 3 MCUs, no JFIF",
     {.width = 56, .height = 40, .is420 = true, .restart_mcus = 3, .jfif = false}},
};

TEST(RobustnessPrefix, EveryPrefixFailsCleanly) {
    for (const auto& f : fixtures) {
        const bytes frame = encode_jpeg(f.options);
        const robustness::outcome whole = robustness::check_frame(frame);
        ASSERT_EQ(whole.problem, "") << f.name;
        ASSERT_EQ(whole.decoded, DEC_OK) << f.name;
        ASSERT_EQ(whole.generic, DEC_OK) << f.name;
        for (size_t n = 0; n < frame.size(); ++n) {
            const robustness::outcome o = robustness::check_frame(frame.data(), n);
            ASSERT_EQ(o.problem, "") << f.name << ", " << n << " of " << frame.size() << " bytes";
            // Without its EOI a scan is only accepted when the last byte
            // happens to be 0xD9, which closes the data like an EOI.
            if (n == 0 || frame[n - 1] != 0xD9) {
                EXPECT_NE(o.decoded, DEC_OK) << f.name << ", " << n << " bytes";
            }
        }
    }
}

}  // namespace
