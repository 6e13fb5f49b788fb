// SPDX-License-Identifier: BSD-2-Clause
// The front ends' one answer about a frame: the verdict is always the
// library's, the words name what in the frame is to blame, and the walk
// behind them passes over an Exif thumbnail by its length.
#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "api/inspect.h"
#include "frame/frame_driver.h"
#include "mjframe.h"
#include "parse/refusal.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

namespace {

using testsupport::bytes;
using testsupport::operator+;

// Encodes the 40 x 24 picture most tests here start from. In 4:2:0 it has 3 x 2 = 6 MCUs, so
// restart_mcus = 1 gives 5 restart markers, the number the missing-marker case expects.
bytes libjpeg_frame(bool is420 = true, int restart_mcus = 0) {
    testsupport::encode_options o;
    o.width = 40;
    o.height = 24;
    o.is420 = is420;
    o.restart_mcus = restart_mcus;
    return testsupport::encode_jpeg(o);
}

// Plain byte search that starts behind the SOI, which is why 0 can stand for "not found". It does
// not follow segment lengths, so it would also stop at a matching pair inside a segment's payload;
// use it on encoder output where no such pair comes earlier.
size_t marker_at(const bytes& f, uint8_t code) {
    for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == 0xFF && f[i + 1] == code) return i;
    }
    return 0;
}

// Takes the frame by reference and returns the whole record, so a test can check the verdict, the
// words and the geometry from a single call.
frame_inspection inspect(const bytes& f) {
    frame_inspection in;
    std::memset(&in, 0x55, sizeof in);  // every field must be written
    inspect_frame(f.size(), f.data(), &in);
    return in;
}

// Returns the text up to its terminator. The eight spare bytes keep their 0x55 if the function
// respects the capacity; a text that runs on into them, or has no terminator, comes back too long
// and fails the comparison.
std::string explain(const bytes& f, int32_t result, size_t capacity = INSPECT_TEXT_SIZE) {
    std::string text(capacity + 8, '\x55');
    explain_decode_result(f.size(), f.data(), result, text.data(), capacity);
    return text.substr(0, text.find('\0'));
}

// Copies by length, not up to a zero, so the file signatures with embedded zero bytes below stay
// complete.
bytes bytes_of(const std::string& s) { return bytes(s.begin(), s.end()); }

// The frame with other factors in its SOF0 (the entropy-coded data is not
// read for the geometry).
bytes patched_factors(const bytes& frame, std::array<uint8_t, 3> factors) {
    // Needs a frame with an SOF0. The component entries start 10 bytes behind its marker and take
    // 3 bytes: identifier, factors, quantization table. The factor bytes are therefore at 11, 14
    // and 17, horizontal in the high four bits and vertical in the low four.
    bytes f = frame;
    const size_t sof = marker_at(frame, 0xC0);
    for (size_t k = 0; k < 3; ++k) f[sof + 11 + 3 * k] = factors[k];
    return f;
}

// The interval of 4 tells the two ways of counting apart: 5 x 3 = 15 MCUs of 8 x 8 need 3 markers,
// whereas 3 x 2 = 6 MCUs of 16 x 16 would need 1.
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
    // Changing the marker code alone is enough to make the headers announce a progressive frame.
    // This copy serves as the thumbnail, so taking it for the main frame would turn an accepted
    // case into a refusal.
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
             // Bytes 14 and 17 are the factors of the two chroma components; the luma keeps the
             // 2x2 of the 4:2:0 frame.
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
    // Each row is a 40 x 24 picture, so the width aligns to 48 and the row's aligned height
    // decides the buffer: 48 x 32 x 3 / 2 = 2304 bytes or 48 x 24 x 3 / 2 = 1728.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_inspection in = inspect(c.frame);
        ASSERT_EQ(in.result, DEC_OK) << in.reason;
        // The reason stays the bare code name even when a note is set; notes are reported in their
        // own field.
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

// The producer settings a refusal ends with, for a frame written so on purpose.
const std::string to_baseline =
    "; to write baseline: cjpeg without -progressive, ImageMagick -interlace none, Pillow without "
    "progressive=True, or jpegtran (re-codes without loss)";
// Ends the refusals of both 4:4:4 at 2x2 and 4:4:0. The test compares whole strings, so a change
// of wording in the library has to be made here too.
const std::string to_420 =
    "; to write 4:2:0: FFmpeg -pix_fmt yuvj420p, ImageMagick -sampling-factor 4:2:0, cjpeg -sample "
    "2x2, GStreamer video/x-raw,format=I420 before jpegenc";
// Ends the refusal of a component count other than 1 or 3, where changing the subsampling would
// not help.
const std::string to_ycbcr =
    "; to write YCbCr: ImageMagick -colorspace sRGB, FFmpeg -pix_fmt yuvj420p, Pillow "
    "convert(\"RGB\")";

// Patches single header bytes of a good frame, so that one cause is to blame in each row, and
// compares the complete sentence with its numbers.
TEST(Inspect, RefusalsSayWhatIsToBlame) {
    const bytes good = libjpeg_frame();
    const size_t sof = marker_at(good, 0xC0), sos = marker_at(good, 0xDA);
    // marker_at returns 0 when it finds nothing, and the patches would then land in the first
    // bytes of the frame instead of the SOF0 or the scan header.
    ASSERT_NE(sof, 0u);
    ASSERT_NE(sos, 0u);
    // Works on a copy and replaces bytes without moving them, so the offsets taken from the good
    // frame stay valid for every patch in a row.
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
    // Counted from the SOF0 marker, byte 1 is its code and byte 9 the component count. From the
    // SOS marker, byte 4 is the number of components and byte 8 the table selectors of the second
    // one, DC high and AC low: 0x22 selects table 2 for both. The cut at 30 falls into the DQT at
    // 20, which follows the SOI (2 bytes) and the APP0 (18 bytes).
    const refusal_case cases[] = {
        {"empty", {}, DEC_ERR_STREAM, "DEC_ERR_STREAM: empty frame"},
        {"progressive", patched({{sof + 1, 0xC2}}), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: progressive JPEG (SOF2) is not supported" + to_baseline},
        {"4:4:4 of 2x2", patched({{sof + 11, 0x22}, {sof + 14, 0x22}, {sof + 17, 0x22}}),
         DEC_ERR_SAMPLING, "DEC_ERR_SAMPLING: 4:4:4 sampling (2x2, 2x2, 2x2) is not supported" + to_420},
        {"two components", patched({{sof + 9, 2}}), DEC_ERR_SAMPLING,
         "DEC_ERR_SAMPLING: 2 components are not supported (1 or 3 expected)" + to_ycbcr},
        {"4:4:0", patched({{sof + 11, 0x12}}), DEC_ERR_SAMPLING,
         "DEC_ERR_SAMPLING: 4:4:0 sampling (1x2, 1x1, 1x1) is not supported" + to_420},
        {"one-component scan", patched({{sos + 4, 1}}), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: first scan holds 1 of 3 components (not interleaved)"},
        {"table selector", patched({{sos + 8, 0x22}}), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: Huffman table selector above 1 in the first scan (component 2 uses DC "
         "table 2, AC table 2)"},
        {"no SOI", bytes(good.begin() + 2, good.end()), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: not a JPEG frame: begins with FF E0 00 10, and holds no start of image "
         "(FF D8)"},
        {"headers cut", bytes(good.begin(), good.begin() + 30), DEC_ERR_STREAM,
         "DEC_ERR_STREAM: the headers end before the first scan: the DQT segment at byte 20 runs "
         "past the end (frame cut at byte 30)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_inspection in = inspect(c.frame);
        EXPECT_EQ(in.result, c.result);
        EXPECT_EQ(in.reason, c.reason);
        // A refused frame has no sampling name and no notes, even where the reason itself names a
        // sampling such as 4:4:0.
        EXPECT_EQ(in.sampling, nullptr);
        EXPECT_EQ(in.notes, 0u);
    }
}

// What only decoding finds: the headers pass, the data behind them does not.
TEST(Inspect, DecodeFailuresAreExplainedFromTheData) {
    const bytes good = libjpeg_frame(), restarts = libjpeg_frame(true, 1);
    // The SOS segment of three components takes 14 bytes with its marker, so a cut 40 bytes behind
    // its start leaves 26 bytes of entropy-coded data and no EOI.
    const bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(marker_at(good, 0xDA) + 40));
    bytes missing_restart = restarts;
    // With an interval of 1 the markers run from D0 to D4, so D2 is the third of five. A real FF
    // byte in the entropy-coded data is followed by 00, so the search cannot stop at coded data
    // there.
    const size_t rst = marker_at(restarts, 0xD2);
    ASSERT_NE(rst, 0u);
    missing_restart.erase(missing_restart.begin() + static_cast<ptrdiff_t>(rst),
                          missing_restart.begin() + static_cast<ptrdiff_t>(rst + 2));
    // Counted in grey's 8 x 8 MCUs: 15, so 3 markers for an interval of 4.
    bytes grey_missing_restart = grey_frame();
    // D1 is the second of the three markers in the grey frame. Erasing its two bytes leaves the
    // coded data around it as it was, with 2 markers where 3 are due.
    const size_t grey_rst = marker_at(grey_missing_restart, 0xD1);
    ASSERT_NE(grey_rst, 0u);
    grey_missing_restart.erase(grey_missing_restart.begin() + static_cast<ptrdiff_t>(grey_rst),
                               grey_missing_restart.begin() + static_cast<ptrdiff_t>(grey_rst + 2));
    // Holds a part of the expected text, because the code name in front of it depends on what
    // decode_frame returns.
    struct decode_case {
        const char* name;
        bytes frame;
        std::string says;
    };
    const decode_case cases[] = {
        {"cut", cut, "entropy-coded data ends early (frame cut at byte " + std::to_string(cut.size()) + ")"},
        {"a restart marker missing", missing_restart,
         "restart markers missing (4 found, 5 expected for an interval of 1 MCUs)"},
        {"a grey frame's restart marker missing", grey_missing_restart,
         "restart markers missing (2 found, 3 expected for an interval of 4 MCUs)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The headers must pass first, otherwise the failure below would not come from the data.
        // It also makes buffer_size valid for the allocation on the next line.
        ASSERT_EQ(inspect(c.frame).result, DEC_OK);
        bytes planes(static_cast<size_t>(inspect(c.frame).buffer_size));
        const int32_t result = decode_frame(static_cast<int32_t>(c.frame.size()), c.frame.data(), 0,
                                            planes.data());
        ASSERT_NE(result, DEC_OK);
        const std::string text = explain(c.frame, result);
        // rfind with position 0 tests for a prefix. Either code is accepted, but the text has to
        // begin with the name of the one that was returned.
        EXPECT_EQ(text.rfind(result == DEC_ERR_STREAM ? "DEC_ERR_STREAM: " : "DEC_ERR_FAST_PATH: ", 0), 0u)
            << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // With a whole frame there is nothing in the data to blame, so the words follow from the
    // result code passed in.
    EXPECT_EQ(explain(good, DEC_OK), "DEC_OK");
    EXPECT_EQ(explain(good, DEC_ERR_MEMORY), "DEC_ERR_MEMORY: a working buffer could not be allocated");
    // A short buffer gets what fits, terminated; none gets nothing written.
    EXPECT_EQ(explain(cut, DEC_ERR_STREAM, 8), "DEC_ERR");
    // With a capacity of 0 there is no room even for the terminator, so the byte the pointer leads
    // to must keep its value.
    char untouched = 'x';
    explain_decode_result(cut.size(), cut.data(), DEC_ERR_STREAM, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened gives an empty vector, not an error, which is why the table test below checks
// for empty before it mutates.
bytes data_frame(const char* name) {
    std::ifstream in(std::filesystem::path(MJFRAME_TEST_DATA) / name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// The first header segment with this code, found by segment lengths.
size_t segment_at(const bytes& f, uint8_t code) {
    // A segment length counts its own two bytes but not the marker, hence the step of 2 + length:
    // an APP0 at 2 with length 16 leads to 20. The loop also ends at a byte that is not FF or when
    // too few bytes are left for a length.
    for (size_t i = 2; i + 3 < f.size() && f[i] == 0xFF;) {
        if (f[i + 1] == code) return i;
        // Behind the scan header comes entropy-coded data, which has no lengths to follow. The
        // comparison above comes first, so the SOS itself can still be found.
        if (f[i + 1] == 0xDA) break;
        i += 2 + (static_cast<size_t>(f[i + 2]) << 8 | f[i + 3]);
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so the callers still get an offset,
    // 0.
    ADD_FAILURE() << "no segment FF" << std::hex << int(code);
    return 0;
}

// The n-th restart marker (from 1) of the entropy-coded data.
size_t restart_at(const bytes& f, int n) {
    // Starts at the SOS so that header payloads are not searched. The count n goes down only when
    // the three tests before it have found a restart marker, because && stops at the first one
    // that is false.
    for (size_t i = segment_at(f, 0xDA); i + 1 < f.size(); ++i) {
        if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7 && --n == 0) return i;
    }
    ADD_FAILURE() << "too few restart markers";
    return 0;
}

using mjframe::refusal_cause;

// Each refusal is recorded by the check that makes it, with its offset and
// values: one row per (frame from tests/data, mutation, expected cause).
TEST(Inspect, EachRefusalRecordsItsCauseWhereItIsMade) {
    // The offset is a function because a mutation can move or remove segments, so it is worked out
    // from the mutated frame. Values a row does not list are zero, and the record must hold zero
    // there too.
    struct cause_case {
        const char* name;
        const char* file;
        std::function<void(bytes&)> mutate;
        int32_t result;
        refusal_cause cause;
        // The expected offset and values, from the frame as mutated.
        std::function<int32_t(const bytes&)> offset;
        std::array<int32_t, 3> values;
    };
    // These helpers build the offset functions: the position of a segment, a fixed number, or the
    // end of the frame. The inner lambdas capture by value because they outlive the call that
    // creates them.
    const auto at = [](uint8_t code) { return [code](const bytes& f) { return int32_t(segment_at(f, code)); }; };
    const auto fixed = [](int32_t v) { return [v](const bytes&) { return v; }; };
    const auto end = [](const bytes& f) { return int32_t(f.size()); };
    // Looks the segment up when the mutation runs, since the file is not loaded yet when the table
    // is built. The delta counts from the FF of the marker.
    const auto set = [](uint8_t code, size_t delta, uint8_t value) {
        return [=](bytes& f) { f[segment_at(f, code) + delta] = value; };
    };
    // In sample_420.jpg the SOF0 begins at 158 and takes 19 bytes, up to 177. Its code is at 159,
    // the precision at 162, the height at 163 and 164, the width at 165 and 166. The values of a
    // size refusal are width, then height: {100, 0} for a height of 0.
    const cause_case cases[] = {
        {"empty", "sample_420.jpg", [](bytes& f) { f.clear(); }, DEC_ERR_STREAM, refusal_cause::empty,
         fixed(-1), {}},
        {"no SOI", "sample_420.jpg", [](bytes& f) { f.erase(f.begin(), f.begin() + 2); },
         DEC_ERR_STREAM, refusal_cause::no_start_of_image, fixed(0), {}},
        {"cut in a DQT", "sample_420.jpg", [](bytes& f) { f.resize(30); }, DEC_ERR_STREAM,
         refusal_cause::segment_cut, fixed(20), {0xDB}},
        {"cut in a DHT", "sample_422_optimized.jpg", [](bytes& f) { f.resize(segment_at(f, 0xC4) + 20); },
         DEC_ERR_STREAM, refusal_cause::segment_cut, at(0xC4), {0xC4}},
        {"progressive", "sample_420.jpg", set(0xC0, 1, 0xC2), DEC_ERR_STREAM,
         refusal_cause::frame_type, fixed(158), {0xC2, 8}},
        {"12-bit extended", "sample_420.jpg",
         [](bytes& f) { f[159] = 0xC1, f[162] = 12; }, DEC_ERR_STREAM, refusal_cause::frame_type,
         fixed(158), {0xC1, 12}},
        {"JPEG-LS", "sample_422_ffmpeg_default.jpg", set(0xC0, 1, 0xF7), DEC_ERR_STREAM,
         refusal_cause::frame_type, fixed(509), {0xF7, 8}},
        {"no SOF at all", "sample_420.jpg", [](bytes& f) { f.erase(f.begin() + 158, f.begin() + 177); },
         DEC_ERR_STREAM, refusal_cause::no_frame_header, fixed(-1), {}},
        {"two components", "sample_420.jpg", set(0xC0, 9, 2), DEC_ERR_SAMPLING,
         refusal_cause::component_count, at(0xC0), {2}},
        {"4:4:0", "sample_420.jpg", set(0xC0, 11, 0x12), DEC_ERR_SAMPLING,
         refusal_cause::sampling, at(0xC0), {0x12, 0x11, 0x11}},
        {"grey of 5x1", "sample_grey.jpg", set(0xC0, 11, 0x51), DEC_ERR_SAMPLING,
         refusal_cause::sampling, at(0xC0), {0x51, 0, 0}},
        {"4:1:1", "sample_420.jpg", set(0xC0, 11, 0x41), DEC_ERR_SAMPLING, refusal_cause::sampling,
         at(0xC0), {0x41, 0x11, 0x11}},
        {"a second SOF0 of 4:4:0", "sample_420.jpg",
         [](bytes& f) {
             // Taken as a separate vector because inserting a range of a vector into that same
             // vector is not allowed.
             bytes second(f.begin() + 158, f.begin() + 177);
             second[11] = 0x12;
             f.insert(f.begin() + 177, second.begin(), second.end());
         },
         DEC_ERR_STREAM, refusal_cause::second_frame_header, fixed(177), {3}},
        {"height 0", "sample_420.jpg", [](bytes& f) { f[163] = 0, f[164] = 0; }, DEC_ERR_STREAM,
         refusal_cause::zero_size, fixed(158), {100, 0}},
        // The size is the parser's verdict, whatever the restart markers say.
        {"65535 x 65535 with restart markers", "sample_422_restart.jpg",
         [](bytes& f) { std::fill(f.begin() + 163, f.begin() + 167, 0xFF); }, DEC_ERR_STREAM,
         refusal_cause::picture_too_large, fixed(158), {65535, 65535}},
        {"one-component scan", "sample_420.jpg", set(0xDA, 4, 1), DEC_ERR_STREAM,
         refusal_cause::scan_components, at(0xDA), {1}},
        {"table selector 2", "sample_420.jpg", set(0xDA, 8, 0x22), DEC_ERR_STREAM,
         refusal_cause::table_selector, at(0xDA), {2, 2, 2}},
        {"no data after the scan header", "sample_420.jpg",
         [](bytes& f) { f.resize(segment_at(f, 0xDA) + 14); }, DEC_ERR_STREAM, refusal_cause::no_scan,
         end, {}},
        {"no EOI", "sample_422_ffmpeg_default.jpg", [](bytes& f) { f.erase(f.end() - 100, f.end()); },
         DEC_ERR_STREAM, refusal_cause::data_unterminated, end, {}},
        {"a restart marker missing", "sample_422_restart.jpg",
         [](bytes& f) {
             // The values are markers found, markers expected and the interval: 23 of 24 for an
             // interval of 2. A missing marker shows only when the data ends, so the offset is
             // that of the EOI, the last two bytes.
             const auto rst = f.begin() + static_cast<ptrdiff_t>(restart_at(f, 5));
             f.erase(rst, rst + 2);
         },
         DEC_ERR_STREAM, refusal_cause::restart_missing, [](const bytes& f) { return int32_t(f.size() - 2); },
         {23, 24, 2}},
        {"a restart marker too many", "sample_420_odd_restart.jpg",
         [](bytes& f) {
             // Doubling the first marker makes 6 where 5 are due. The offset is that of the sixth,
             // the first one beyond the expected number, not that of the inserted copy.
             const auto rst = f.begin() + static_cast<ptrdiff_t>(restart_at(f, 1));
             // The two bytes are copied out first, as insert may not read from the vector it is
             // changing.
             const bytes copy(rst, rst + 2);
             f.insert(rst, copy.begin(), copy.end());
         },
         DEC_ERR_STREAM, refusal_cause::restart_surplus, [](const bytes& f) { return int32_t(restart_at(f, 6)); },
         {6, 5, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes f = data_frame(c.file);
        ASSERT_FALSE(f.empty()) << c.file;
        c.mutate(f);
        mjframe::refusal_record why{};
        // check_frame goes further than the verdict of inspect_frame: it also refuses a missing
        // EOI and a wrong number of restart markers, which inspect_frame lets pass as DEC_OK.
        EXPECT_EQ(mjframe::check_frame(static_cast<int32_t>(f.size()), f.data(), why), c.result);
        // Converted to int so that a failure prints readable numbers for the enum values.
        EXPECT_EQ(int(why.cause), int(c.cause));
        EXPECT_EQ(why.offset, c.offset(f));
        EXPECT_EQ(why.values, c.values);
        // decode_frame records the same cause on its way; every row is
        // refused before a plane is written.
        bytes planes(1 << 16);
        // A fresh record, so that the cause found by check_frame cannot stand in for one the
        // decoder failed to record.
        mjframe::refusal_record decoding{};
        EXPECT_EQ(mjframe::decode_frame_with(static_cast<int32_t>(f.size()), f.data(), planes.data(),
                                             mjframe::default_decode_options(), &decoding),
                  c.result);
        EXPECT_EQ(int(decoding.cause), int(c.cause));
    }
    // Whole frames pass every check with no cause.
    for (const auto& e : std::filesystem::directory_iterator(MJFRAME_TEST_DATA)) {
        // The directory may hold other files too. Each .jpg in it is checked, so a sample added
        // there has to be a whole, supported frame.
        if (e.path().extension() != ".jpg") continue;
        SCOPED_TRACE(e.path().filename().string());
        const bytes f = data_frame(e.path().filename().c_str());
        mjframe::refusal_record why{};
        EXPECT_EQ(mjframe::check_frame(static_cast<int32_t>(f.size()), f.data(), why), DEC_OK);
        EXPECT_EQ(int(why.cause), int(refusal_cause::none));
    }
}

// The words of the causes whose values become names, and of what a buffer
// that is no JPEG frame begins with.
TEST(Inspect, CausesInWords) {
    bytes huge = data_frame("sample_422_restart.jpg");
    // Fills the two height bytes and the two width bytes, which makes both 65535.
    std::fill(huge.begin() + 163, huge.begin() + 167, 0xFF);
    // ls is copied before the 12-bit changes below, so it keeps the precision of 8 and differs
    // from the sample in its marker code alone.
    bytes twelve_bit = data_frame("sample_420.jpg"), ls = twelve_bit;
    twelve_bit[159] = 0xC1;
    twelve_bit[162] = 12;
    ls[159] = 0xF7;
    bytes second_sof = data_frame("sample_420.jpg");
    {
        // A copy of the SOF0 with a luma factor of 1x2 goes right behind the original, at byte
        // 177, the position the expected text names.
        bytes sof(second_sof.begin() + 158, second_sof.begin() + 177);
        sof[11] = 0x12;
        second_sof.insert(second_sof.begin() + 177, sof.begin(), sof.end());
    }
    // The explicit length of 16 keeps the zero bytes; without it the string would end after the
    // fifth byte.
    auto riff = bytes_of(std::string("RIFF\x10\0\0\0AVI LIST", 16)) + bytes(64, 0);
    // The literal is split because the f of ftyp is a hexadecimal digit and would otherwise be
    // read as part of the \x18 escape.
    auto mp4 = bytes_of(std::string("\0\0\0\x18" "ftypisom", 12)) + bytes(64, 0);
    // The last row also shows how text is quoted: the line break appears as a space, and the
    // quotation is cut short with dots.
    const std::pair<bytes, std::string> cases[] = {
        {huge, "DEC_ERR_STREAM: a picture of 65535 x 65535 is too large (planes of at most 1 GiB)"},
        {twelve_bit,
         "DEC_ERR_STREAM: 12-bit extended sequential JPEG (SOF1) is not supported; to write 8-bit "
         "samples: cjpeg without -precision, FFmpeg -c:v mjpeg -pix_fmt yuvj420p"},
        {ls,
         "DEC_ERR_STREAM: JPEG-LS (SOF55) is not supported; to write baseline: FFmpeg -c:v mjpeg "
         "-pix_fmt yuvj420p"},
        {second_sof,
         "DEC_ERR_STREAM: a second frame header (SOF0) at byte 177 changes the frame to another "
         "sampling, which is not supported"},
        {riff, "DEC_ERR_STREAM: not a JPEG frame: begins with RIFF (an AVI file?)"},
        {mp4, "DEC_ERR_STREAM: not a JPEG frame: begins with an MP4 'ftyp' box (an MP4 or QuickTime file?)"},
        {bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81},
         "DEC_ERR_STREAM: not a JPEG frame: begins with an EBML header (a Matroska or WebM file?)"},
        {bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0},
         "DEC_ERR_STREAM: not a JPEG frame: begins with a PNG signature (a PNG image?)"},
        {bytes_of("<html>\n<head><title>404 Not Found</title></head>"),
         "DEC_ERR_STREAM: not a JPEG frame: begins with text (\"<html> <head><title>404 ...\")"},
    };
    // Both functions have to give the same words for a frame refused by its headers, so a front
    // end can use either one.
    for (const auto& [frame, says] : cases) {
        EXPECT_EQ(inspect(frame).reason, says);
        EXPECT_EQ(explain(frame, inspect(frame).result), says);
    }
}

// Every front end shows the note as it is: no front end's own options in it.
// Each process a producer can be asked not to use leads to its own setting;
// the first one named is the one that also rules out the others.
TEST(Inspect, RefusedProcessesNameTheSettingThatAvoidsThem) {
    // The key is the SOF code and the sample precision. Precision can outrank the process:
    // progressive at 12 bits is told to write 8-bit samples, while lossless (C3) gets the same
    // advice at 8 and at 16 bits.
    const std::pair<std::pair<uint8_t, uint8_t>, std::string> cases[] = {
        {{0xC1, 8}, "; to write baseline: cjpeg -baseline"},
        {{0xC2, 8}, to_baseline},
        {{0xC3, 8}, "; to write baseline: FFmpeg -c:v mjpeg (not ljpeg)"},
        {{0xC9, 8}, "; to write Huffman coding: cjpeg without -arithmetic"},
        {{0xCA, 8}, "; to write Huffman coding: cjpeg without -arithmetic"},
        {{0xCB, 8}, "; to write baseline: FFmpeg -c:v mjpeg (not ljpeg)"},
        {{0xC2, 12}, "; to write 8-bit samples: cjpeg without -precision"},
        {{0xC3, 16}, "; to write baseline: FFmpeg -c:v mjpeg (not ljpeg)"},
        {{0xC5, 8}, ""},  // hierarchical: nothing common writes it
    };
    for (const auto& [sof, hint] : cases) {
        bytes frame = data_frame("sample_420.jpg");
        // Byte 159 is the code of the SOF0 marker in this sample and byte 162 its precision; the
        // rest of the segment stays as it is.
        frame[159] = sof.first;
        frame[162] = sof.second;
        const std::string reason = inspect(frame).reason;
        SCOPED_TRACE(reason);
        const size_t end = reason.find(" is not supported");
        ASSERT_NE(end, std::string::npos);
        // 17 is the length of " is not supported", so the tail begins with the hint or is empty.
        const std::string tail = reason.substr(end + 17);
        // Compares the beginning of the tail, since settings for further producers may follow the
        // first one.
        EXPECT_EQ(tail.substr(0, hint.size()), hint);
        // An empty hint is a prefix of any tail, so the comparison above would pass whatever the
        // text says; here the tail itself must be empty.
        if (hint.empty()) {
            EXPECT_EQ(tail, "");
        }
    }
}

TEST(Inspect, NoteTextIsFrontEndNeutral) {
    const char* text = inspect_note_text(INSPECT_NOTE_ITU601);
    // ASSERT, not EXPECT, because strstr below must not be given a null pointer.
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "CS=ITU601"), nullptr);
    EXPECT_EQ(std::strstr(text, "--"), nullptr) << text;
    EXPECT_EQ(inspect_note_text(0), nullptr);
}

}  // namespace

// Three components coded as R, G, B (GStreamer's jpegenc on RGB input
// writes them so, with an Adobe APP14 of transform 0) are refused: decoded
// as Y, Cb, Cr they would give a picture of the wrong colours. JFIF means
// YCbCr whatever the identifiers say; without JFIF, Adobe's transform
// decides, and without either the identifiers do, as libjpeg reads them.
TEST(Inspect, RgbCodedFramesAreRefused) {
    const bytes jfif = data_frame("sample_444.jpg");
    // The helpers below assume that the APP0 comes straight after the SOI.
    ASSERT_EQ(segment_at(jfif, 0xE0), 2u);
    // The length field does not count the two marker bytes, hence the 2 added to it.
    const size_t app0_length = 2 + (size_t{jfif[4]} << 8 | jfif[5]);
    // Erases by position, so it has to be applied before with_adobe, which puts another segment at
    // offset 2.
    const auto without_jfif = [&](bytes f) {
        f.erase(f.begin() + 2, f.begin() + 2 + static_cast<ptrdiff_t>(app0_length));
        return f;
    };
    // The length 0x0E covers its own two bytes and 12 of payload, whose last byte is the
    // transform. The segment goes in front of an APP0 that is still there, so the row with both
    // shows that JFIF wins even when it comes second.
    const auto with_adobe = [](bytes f, uint8_t transform) {
        const bytes app14 = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e',
                             0x00, 0x64, 0x00, 0x00, 0x00, 0x00, transform};
        f.insert(f.begin() + 2, app14.begin(), app14.end());
        return f;
    };
    // The identifiers are the first byte of each component entry, at 10, 13 and 16 from the
    // marker. The scan header keeps its old identifiers, and the JFIF row is accepted all the
    // same.
    const auto with_rgb_ids = [](bytes f) {
        const size_t sof = segment_at(f, 0xC0);
        f[sof + 10] = 'R', f[sof + 13] = 'G', f[sof + 16] = 'B';
        return f;
    };
    struct rgb_case {
        const char* name;
        bytes frame;
        int32_t result;
    };
    const rgb_case cases[] = {
        {"JFIF", jfif, DEC_OK},
        {"JFIF with identifiers R, G, B", with_rgb_ids(jfif), DEC_OK},
        {"identifiers 1, 2, 3 alone", without_jfif(jfif), DEC_OK},
        {"identifiers R, G, B alone", with_rgb_ids(without_jfif(jfif)), DEC_ERR_SAMPLING},
        {"Adobe transform 0", with_adobe(without_jfif(jfif), 0), DEC_ERR_SAMPLING},
        {"Adobe transform 1, identifiers R, G, B", with_adobe(with_rgb_ids(without_jfif(jfif)), 1),
         DEC_OK},
        {"Adobe transform 0 beside JFIF", with_adobe(jfif, 0), DEC_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_inspection in = inspect(c.frame);
        EXPECT_EQ(in.result, c.result) << in.reason;
        // Accepted rows end with the verdict of the headers. Refused ones are also passed to
        // decode_frame, which must return the same code as inspect_frame.
        if (c.result != DEC_OK) {
            EXPECT_NE(std::string(in.reason).find("RGB colour"), std::string::npos) << in.reason;
            bytes planes(1 << 16);
            EXPECT_EQ(decode_frame(static_cast<int32_t>(c.frame.size()), c.frame.data(), 0,
                                   planes.data()),
                      c.result);
        }
    }
}
