// SPDX-License-Identifier: BSD-2-Clause
// Frames damaged as capture and storage damage them, made from frames that
// other software wrote (fuzz/seeds: FFmpeg with its default and its own
// tables, in 4:2:0 and its 4:2:2 of chroma 1x2 under luma 2x2; cjpeg with
// standard and optimised tables, 4:2:2 of luma 2x1, restart markers; camera
// frames marked AVI1, without DHT): a lost tail with the EOI kept, a lost
// packet from the middle, a frame cut short and closed by an EOI with stale
// bytes of another frame after it, or zeros, or 0xFF fill, as an AVI chunk
// or a capture buffer hands them over whole. None may decode as a picture:
// each is refused on the path the library takes and with the generic loop
// forced. Frames that end or mark their tables in ways libjpeg accepts
// decode as libjpeg decodes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"

using namespace testsupport;

namespace {

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

bytes seed(const char* name) {
    return read_file(std::filesystem::path(MJFRAME_FUZZ_SEEDS) / "decode" / name);
}

// The sources: every table kind, layout and restart form, and two AVI1
// camera frames (the one in tests/data, and FFmpeg's frame made one).
std::vector<std::pair<std::string, bytes>> sources() {
    std::vector<std::pair<std::string, bytes>> out;
    for (const char* name : {"ffmpeg-420-352x288-default.jpg", "ffmpeg-420-352x288-optimal.jpg",
                             "ffmpeg-422-352x288-default.jpg", "ffmpeg-422-352x288-optimal.jpg",
                             "cjpeg-420-640x360-std.jpg", "cjpeg-422-640x360-std.jpg",
                             "cjpeg-420-640x360-rows-opt.jpg", "cjpeg-420-640x360-rst2.jpg",
                             "cjpeg-422-640x360-rst2.jpg",
                             "nodht-avi1-ffmpeg-422-352x288-default.jpg"}) {
        out.emplace_back(name, seed(name));
    }
    out.emplace_back("sample_422_avi1.jpg",
                     read_file(std::filesystem::path(MJFRAME_TEST_DATA) / "sample_422_avi1.jpg"));
    return out;
}

// Index of the first entropy-coded byte: after the scan header.
size_t entropy_start(const bytes& f) {
    size_t i = 2;
    while (i + 4 <= f.size() && f[i] == 0xFF) {
        const size_t length = (static_cast<size_t>(f[i + 2]) << 8) | f[i + 3];
        if (f[i + 1] == 0xDA) return i + 2 + length;
        i += 2 + length;
    }
    return 0;
}

struct damaged {
    std::string what;
    bytes frame;
};

bytes head(const bytes& f, size_t cut) { return bytes(f.begin(), f.begin() + static_cast<long>(cut)); }

const bytes EOI{0xFF, 0xD9};

// The damaged forms of `f`; `other` gives the stale bytes.
std::vector<damaged> damaged_forms(const bytes& f, const bytes& other) {
    const size_t start = entropy_start(f);
    const size_t end = f.size() - 2;  // the EOI
    const size_t length = end - start;
    std::vector<damaged> out;
    for (const int percent : {25, 50, 90}) {
        const size_t cut = start + length * static_cast<size_t>(percent) / 100;
        const std::string at = " at " + std::to_string(percent) + "%";
        out.push_back({"tail lost" + at, head(f, cut) + EOI});
        out.push_back({"cut" + at + ", stale bytes of another frame",
                       head(f, cut) + EOI + bytes(other.begin() + static_cast<long>(std::min(cut, other.size())), other.end())});
        out.push_back({"cut" + at + ", zeros", head(f, cut) + EOI + bytes(65536, 0x00)});
        out.push_back({"cut" + at + ", 0xFF fill", head(f, cut) + EOI + bytes(65536, 0xFF)});
    }
    for (const size_t lost : {40, 300}) {
        out.push_back({"last " + std::to_string(lost) + " bytes lost", head(f, end - lost) + EOI});
    }
    for (const size_t packet : {512, 1024}) {
        if (length < packet + 256) continue;
        const size_t at = start + length / 2 - packet / 2;
        out.push_back({std::to_string(packet) + " bytes lost from the middle",
                       head(f, at) + bytes(f.begin() + static_cast<long>(at + packet), f.end())});
    }
    return out;
}

struct outcome {
    int32_t result;
    bytes pixels;
};

outcome decode(const bytes& frame, bool force_generic) {
    int32_t size = 0, height = 0, width = 0, r1 = 0, r2 = 0, mode = 0;
    const auto n = static_cast<int32_t>(frame.size());
    const int32_t p = get_frame_properties(n, frame.data(), &size, &height, &width, &r1, &r2, &mode);
    if (p != DEC_OK) return {p, {}};
    outcome o{0, bytes(static_cast<size_t>(size), 0xA5)};
    auto options = mjframe::default_decode_options();
    options.force_generic = force_generic;
    o.result = mjframe::decode_frame_with(n, frame.data(), o.pixels.data(), options);
    return o;
}

bool libjpeg_flags(const bytes& frame) {
    const raw_planes raw = decode_raw(frame);
    return !raw.ok || raw.warnings > 0;
}

TEST(DamagedFrames, RefusedOnEveryPath) {
    const auto frames = sources();
    int32_t count = 0;
    int32_t flagged = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& [name, frame] = frames[i];
        ASSERT_GT(entropy_start(frame), 0u) << name;
        for (const bool generic : {false, true}) {
            ASSERT_EQ(decode(frame, generic).result, DEC_OK) << name << " whole";
        }
        const bytes& other = frames[(i + 1) % frames.size()].second;
        for (const damaged& d : damaged_forms(frame, other)) {
            ++count;
            flagged += libjpeg_flags(d.frame) ? 1 : 0;
            EXPECT_NE(decode(d.frame, false).result, DEC_OK) << name << ": " << d.what;
            EXPECT_NE(decode(d.frame, true).result, DEC_OK)
                << name << ": " << d.what << ", generic loop";
        }
    }
    std::printf("%d damaged frames, %d of them flagged by libjpeg\n", count, flagged);
    EXPECT_GT(count, 150);
}

// A frame cut short and followed at once by the tail of another frame, EOI
// and all, as a reused capture buffer holds it: the bytes are a stream of
// codes that decodes on as whole. Refused whenever the MCUs run past the
// data; the share is reported, not required.
TEST(DamagedFrames, SplicedTailsAreMostlyRefused) {
    const auto frames = sources();
    int32_t count = 0, refused = 0, flagged = 0, refused_flagged = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const bytes& f = frames[i].second;
        const bytes& other = frames[(i + 1) % frames.size()].second;
        const size_t start = entropy_start(f);
        for (int percent = 10; percent < 100; percent += 10) {
            const size_t cut = start + (f.size() - 2 - start) * static_cast<size_t>(percent) / 100;
            if (cut >= other.size()) continue;
            const bytes spliced = head(f, cut) + bytes(other.begin() + static_cast<long>(cut), other.end());
            const bool no = decode(spliced, false).result != DEC_OK;
            const bool lib = libjpeg_flags(spliced);
            ++count;
            refused += no ? 1 : 0;
            flagged += lib ? 1 : 0;
            refused_flagged += no && lib ? 1 : 0;
        }
    }
    std::printf("spliced: %d frames, %d refused; libjpeg flags %d, of which %d refused\n", count,
                refused, flagged, refused_flagged);
    EXPECT_GT(refused, count / 2);
}

// The frame with `extra` segments right after SOI.
bytes with_segments_after_soi(const bytes& f, const bytes& extra) {
    return head(f, 2) + extra + bytes(f.begin() + 2, f.end());
}

// Ends and marks that libjpeg takes without a warning change nothing of the
// picture: a restart marker after the last interval right before the EOI,
// a table defined twice (the last one counts), an AVI1 mark beside the
// frame's own tables. Each decodes to the bytes of the frame without it, on
// both paths, and as libjpeg decodes it.
TEST(DamagedFrames, EndsAndMarksLibjpegAcceptsDecodeAsLibjpeg) {
    const bytes avi1 = app0(std::string("AVI1", 5), bytes(10, 0));
    // An AC0 table of other codes, before the frame's own DHT.
    const bytes other_ac0 = dht({dht_table(1, 0, {0, 2, 1, 1}, {0x00, 0x01, 0xF0, 0x23})});
    struct variant {
        std::string source;  // the seed it was made from
        const char* what;
        bytes frame;
    };
    std::vector<variant> variants;
    for (const char* name : {"cjpeg-420-640x360-rst2.jpg", "cjpeg-422-640x360-rst2.jpg",
                             "cjpeg-420-320x240-rst2.jpg"}) {
        const bytes f = seed(name);
        // The next restart number after the frame's last marker.
        uint8_t next = 0xD0;
        for (size_t i = entropy_start(f); i + 1 < f.size(); ++i) {
            if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) {
                next = static_cast<uint8_t>(0xD0 + ((f[i + 1] - 0xD0 + 1) & 7));
            }
        }
        variants.push_back({name, "restart marker before the EOI",
                            head(f, f.size() - 2) + bytes{0xFF, next} + EOI});
    }
    // The committed seeds of that ending (fuzz/make_corpus.sh), small frames
    // down to a single MCU.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(MJFRAME_FUZZ_SEEDS) / "decode")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("trailing-rst-", 0) == 0) names.push_back(name);
    }
    EXPECT_GE(names.size(), 14u);
    for (const std::string& name : names) {
        variants.push_back({name.substr(13), "restart marker before the EOI (seed)",
                            read_file(std::filesystem::path(MJFRAME_FUZZ_SEEDS) / "decode" / name)});
    }
    for (const char* name : {"ffmpeg-420-352x288-optimal.jpg", "ffmpeg-422-352x288-optimal.jpg",
                             "cjpeg-420-640x360-rows-opt.jpg", "cjpeg-422-640x360-std.jpg"}) {
        const bytes f = seed(name);
        variants.push_back({name, "AVI1 mark", with_segments_after_soi(f, avi1)});
        variants.push_back({name, "luma AC table defined twice", with_segments_after_soi(f, other_ac0)});
    }
    for (const variant& v : variants) {
        SCOPED_TRACE(v.source + ": " + v.what);
        const outcome original = decode(seed(v.source.c_str()), false);
        ASSERT_EQ(original.result, DEC_OK);
        for (const bool generic : {false, true}) {
            const outcome got = decode(v.frame, generic);
            ASSERT_EQ(got.result, DEC_OK) << generic;
            EXPECT_EQ(got.pixels, original.pixels) << generic;
        }
        const raw_planes raw = decode_raw(v.frame);
        ASSERT_TRUE(raw.ok);
        EXPECT_EQ(raw.warnings, 0);
        const decoded_frame d = decode_with_library(v.frame);
        const i420_view ref = reference_i420(raw);
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_GE(plane_psnr(d.pixels, d.aligned_width, d.aligned_height, ref, plane), 40.0)
                << "plane " << plane;
        }
    }
}

}  // namespace
