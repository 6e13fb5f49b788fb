// SPDX-License-Identifier: BSD-2-Clause
// The front ends' one answer about a frame: the verdict is always the
// library's, the words name what in the frame is to blame, and the walk
// behind them passes over an Exif thumbnail by its length.
#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <string>

#include "api/inspect.h"
#include "mjframe.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

namespace {

using testsupport::bytes;

bytes libjpeg_frame(bool is420 = true, int restart_mcus = 0) {
    testsupport::encode_options o;
    o.width = 40;
    o.height = 24;
    o.is420 = is420;
    o.restart_mcus = restart_mcus;
    return testsupport::encode_jpeg(o);
}

size_t marker_at(const bytes& f, uint8_t code) {
    for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == 0xFF && f[i + 1] == code) return i;
    }
    return 0;
}

frame_inspection inspect(const bytes& f) {
    frame_inspection in;
    std::memset(&in, 0x55, sizeof in);  // every field must be written
    inspect_frame(f.size(), f.data(), &in);
    return in;
}

std::string explain(const bytes& f, int32_t result, size_t capacity = INSPECT_TEXT_SIZE) {
    std::string text(capacity + 8, '\x55');
    explain_decode_result(f.size(), f.data(), result, text.data(), capacity);
    return text.substr(0, text.find('\0'));
}

bytes bytes_of(const std::string& s) { return bytes(s.begin(), s.end()); }

// The frame with other factors in its SOF0 (the entropy-coded data is not
// read for the geometry).
bytes patched_factors(const bytes& frame, std::array<uint8_t, 3> factors) {
    bytes f = frame;
    const size_t sof = marker_at(frame, 0xC0);
    for (size_t k = 0; k < 3; ++k) f[sof + 11 + 3 * k] = factors[k];
    return f;
}

bytes grey_frame() {
    testsupport::encode_options o;
    o.width = 40;
    o.height = 24;
    o.components = 1;
    o.restart_mcus = 4;  // 8 x 8 MCUs: 15 of them, 3 restart markers
    return testsupport::encode_jpeg(o);
}

TEST(Inspect, AcceptedFramesGiveGeometrySamplingAndNotes) {
    const bytes good = libjpeg_frame();
    bytes progressive = good;
    progressive[marker_at(good, 0xC0) + 1] = 0xC2;
    struct accepted_case {
        const char* name;
        bytes frame;
        const char* sampling;
        int32_t aligned_height;
        uint32_t notes;
    };
    const accepted_case cases[] = {
        {"4:2:0", good, "4:2:0", 32, 0},
        {"4:2:2", libjpeg_frame(false), "4:2:2", 24, 0},
        // Chroma 1x2 under 2x2 luma: 4:2:2 in the 16 x 16 MCU of 4:2:0.
        {"FFmpeg's 4:2:2", [&] {
             bytes f = good;
             f[marker_at(good, 0xC0) + 14] = 0x12;
             f[marker_at(good, 0xC0) + 17] = 0x12;
             return f;
         }(),
         "4:2:2 (luma 2x2, chroma 1x2, FFmpeg's layout)", 32, 0},
        {"CS=ITU601 comment", testsupport::after_soi(good, testsupport::com(bytes_of("CS=ITU601"))),
         "4:2:0", 32, INSPECT_NOTE_ITU601},
        {"other comment", testsupport::after_soi(good, testsupport::com(bytes_of("CS=ITU709"))),
         "4:2:0", 32, 0},
        // 4:4:4 and grey have 8-row MCUs (1x2 4:4:4 16).
        {"4:4:4", patched_factors(good, {0x11, 0x11, 0x11}), "4:4:4", 24, 0},
        {"4:4:4, 1x2", patched_factors(good, {0x12, 0x12, 0x12}), "4:4:4", 32, 0},
        {"grey", grey_frame(), "grey", 24, 0},
        // The thumbnail is progressive: the walk must not take it for the frame.
        {"behind an Exif thumbnail", testsupport::after_soi(good, testsupport::exif_app1(progressive)),
         "4:2:0", 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_inspection in = inspect(c.frame);
        ASSERT_EQ(in.result, DEC_OK) << in.reason;
        EXPECT_STREQ(in.reason, "DEC_OK");
        EXPECT_EQ(in.width, 40);
        EXPECT_EQ(in.height, 24);
        EXPECT_EQ(in.aligned_width, 48);
        EXPECT_EQ(in.aligned_height, c.aligned_height);
        EXPECT_EQ(in.buffer_size, 48 * c.aligned_height * 3 / 2);
        ASSERT_NE(in.sampling, nullptr);
        EXPECT_STREQ(in.sampling, c.sampling);
        EXPECT_EQ(in.notes, c.notes);
    }
}

TEST(Inspect, RefusalsSayWhatIsToBlame) {
    const bytes good = libjpeg_frame();
    const size_t sof = marker_at(good, 0xC0), sos = marker_at(good, 0xDA);
    ASSERT_NE(sof, 0u);
    ASSERT_NE(sos, 0u);
    auto patched = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        bytes f = good;
        for (const auto& [at, value] : changes) f[at] = value;
        return f;
    };
    struct refusal_case {
        const char* name;
        bytes frame;
        int32_t result;
        std::string reason;
    };
    const refusal_case cases[] = {
        {"empty", {}, DEC_ERR_STREAM, "DEC_ERR_STREAM: empty frame"},
        {"progressive", patched({{sof + 1, 0xC2}}), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: progressive JPEG (SOF2) is not supported"},
        {"4:4:4 of 2x2", patched({{sof + 11, 0x22}, {sof + 14, 0x22}, {sof + 17, 0x22}}),
         DEC_ERR_SAMPLING, "DEC_ERR_SAMPLING: 4:4:4 sampling (2x2, 2x2, 2x2) is not supported"},
        {"two components", patched({{sof + 9, 2}}), DEC_ERR_SAMPLING,
         "DEC_ERR_SAMPLING: 2 components are not supported (1 or 3 expected)"},
        {"4:4:0", patched({{sof + 11, 0x12}}), DEC_ERR_SAMPLING,
         "DEC_ERR_SAMPLING: 4:4:0 sampling (1x2, 1x1, 1x1) is not supported"},
        {"one-component scan", patched({{sos + 4, 1}}), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: first scan holds 1 of 3 components (not interleaved)"},
        {"table selector", patched({{sos + 8, 0x22}}), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: Huffman table selector above 1 in the first scan (component 2 uses DC "
         "table 2, AC table 2)"},
        {"no SOI", bytes(good.begin() + 2, good.end()), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: no start of image (FF D8) at the start of the frame"},
        {"headers cut", bytes(good.begin(), good.begin() + 30), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: the headers end before the first scan (frame cut at byte 30)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_inspection in = inspect(c.frame);
        EXPECT_EQ(in.result, c.result);
        EXPECT_EQ(in.reason, c.reason);
        EXPECT_EQ(in.sampling, nullptr);
        EXPECT_EQ(in.notes, 0u);
    }
}

// What only decoding finds: the headers pass, the data behind them does not.
TEST(Inspect, DecodeFailuresAreExplainedFromTheData) {
    const bytes good = libjpeg_frame(), restarts = libjpeg_frame(true, 1);
    const bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(marker_at(good, 0xDA) + 40));
    bytes missing_restart = restarts;
    const size_t rst = marker_at(restarts, 0xD2);
    ASSERT_NE(rst, 0u);
    missing_restart.erase(missing_restart.begin() + static_cast<ptrdiff_t>(rst),
                          missing_restart.begin() + static_cast<ptrdiff_t>(rst + 2));
    // Counted in grey's 8 x 8 MCUs: 15, so 3 markers for an interval of 4.
    bytes grey_missing_restart = grey_frame();
    const size_t grey_rst = marker_at(grey_missing_restart, 0xD1);
    ASSERT_NE(grey_rst, 0u);
    grey_missing_restart.erase(grey_missing_restart.begin() + static_cast<ptrdiff_t>(grey_rst),
                               grey_missing_restart.begin() + static_cast<ptrdiff_t>(grey_rst + 2));
    struct decode_case {
        const char* name;
        bytes frame;
        std::string says;
    };
    const decode_case cases[] = {
        {"cut", cut, "entropy-coded data ends early (frame cut at byte " + std::to_string(cut.size()) + ")"},
        {"a restart marker missing", missing_restart,
         "restart markers missing or out of order (4 found, 5 expected"},
        {"a grey frame's restart marker missing", grey_missing_restart,
         "restart markers missing or out of order (2 found, 3 expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(inspect(c.frame).result, DEC_OK);
        bytes planes(static_cast<size_t>(inspect(c.frame).buffer_size));
        const int32_t result = decode_frame(static_cast<int32_t>(c.frame.size()), c.frame.data(), 0,
                                            planes.data());
        ASSERT_NE(result, DEC_OK);
        const std::string text = explain(c.frame, result);
        EXPECT_EQ(text.rfind(result == DEC_ERR_STREAM ? "DEC_ERR_STREAM: " : "DEC_ERR_FAST_PATH: ", 0), 0u)
            << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_EQ(explain(good, DEC_OK), "DEC_OK");
    EXPECT_EQ(explain(good, DEC_ERR_MEMORY), "DEC_ERR_MEMORY: a working buffer could not be allocated");
    // A short buffer gets what fits, terminated; none gets nothing written.
    EXPECT_EQ(explain(cut, DEC_ERR_STREAM, 8), "DEC_ERR");
    char untouched = 'x';
    explain_decode_result(cut.size(), cut.data(), DEC_ERR_STREAM, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

// Every front end shows the note as it is: no front end's own options in it.
TEST(Inspect, NoteTextIsFrontEndNeutral) {
    const char* text = inspect_note_text(INSPECT_NOTE_ITU601);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "CS=ITU601"), nullptr);
    EXPECT_EQ(std::strstr(text, "--"), nullptr) << text;
    EXPECT_EQ(inspect_note_text(0), nullptr);
}

}  // namespace
