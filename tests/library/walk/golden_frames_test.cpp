// SPDX-License-Identifier: BSD-2-Clause
// Golden frames: the sha256 of the whole output buffer of every frame in
// tests/data, on the path the library picks and with the generic loop
// forced. Any change of an output byte fails here, in both SIMD builds.
//
// Regenerate the table after an intended change of output (or of a frame in
// tests/data, made by tests/data/make_samples.sh):
//   MJFRAME_GOLDEN_PRINT=1 build/dev/tests/golden_frames_test
// prints its rows; paste them below and say in the commit why the bytes moved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "frame/frame_driver.h"
#include "mjframe.h"
#include "support/sha256.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds the golden table and checks it against real decodes. Each row's file is read whole by
// read_data and decoded by decoded_sha, which returns either a digest or a short failure text, so
// one string comparison covers both wrong pixels and failed decodes. A row is decoded four times:
// on the chosen path and on the forced generic one, each with and without baseline kernels. The
// table and the directory are then matched the other way round, so neither can grow without the
// other. With the environment variable set, the same helpers print rows and nothing is compared.
struct golden {
    // Bare file name, joined to MJFRAME_TEST_DATA for reading and compared with filename() in the
    // directory check, so it must carry no folder part.
    const char* file;
    const char* chosen_path;  // decode_frame as called
    // Stored apart from chosen_path so that the two paths can be pinned separately; in every row
    // below the two digests are equal.
    const char* generic;      // the generic loop forced
};

// clang-format off
constexpr golden GOLDEN[] = {
    {"sample_420.jpg",
     "d1aee0efc09c96cd30e1cac8da3d7fc8ed172d09fdd6dbb8d468d4155eae912b",
     "d1aee0efc09c96cd30e1cac8da3d7fc8ed172d09fdd6dbb8d468d4155eae912b"},
    {"sample_420_odd_restart.jpg",
     "7d9c826c3968ba7d04aa60c682b8a5cf99e77aabf8a85a60e979f3243dcf126f",
     "7d9c826c3968ba7d04aa60c682b8a5cf99e77aabf8a85a60e979f3243dcf126f"},
    {"sample_420_optimized.jpg",
     "d1aee0efc09c96cd30e1cac8da3d7fc8ed172d09fdd6dbb8d468d4155eae912b",
     "d1aee0efc09c96cd30e1cac8da3d7fc8ed172d09fdd6dbb8d468d4155eae912b"},
    {"sample_420_qslots_012.jpg",
     "acd865cc73c9000a795268fc77ebf0a23ceba36a250df3f213361e2002f37629",
     "acd865cc73c9000a795268fc77ebf0a23ceba36a250df3f213361e2002f37629"},
    {"sample_422_avi1.jpg",
     "d6c22a7159567866f00af5f1a2ff3ba7647f5375c43b03baed35706491fe1385",
     "d6c22a7159567866f00af5f1a2ff3ba7647f5375c43b03baed35706491fe1385"},
    {"sample_422_ffmpeg_17x9.jpg",
     "9d46b18a9ea8d05591a7adbf607c938cab3bc550f2cf16baaff2d11826743eb4",
     "9d46b18a9ea8d05591a7adbf607c938cab3bc550f2cf16baaff2d11826743eb4"},
    {"sample_422_ffmpeg_default.jpg",
     "cfd0ba1557329febb6141efcdfd3d66d304ae70798f19af98c6b31076b7fd1f0",
     "cfd0ba1557329febb6141efcdfd3d66d304ae70798f19af98c6b31076b7fd1f0"},
    {"sample_422_ffmpeg_optimal.jpg",
     "cfd0ba1557329febb6141efcdfd3d66d304ae70798f19af98c6b31076b7fd1f0",
     "cfd0ba1557329febb6141efcdfd3d66d304ae70798f19af98c6b31076b7fd1f0"},
    {"sample_422_odd_optimized.jpg",
     "09b50293e42e423409af6b70aaa0eaaee1d5eaf7885ba3e726e78125bf067ff9",
     "09b50293e42e423409af6b70aaa0eaaee1d5eaf7885ba3e726e78125bf067ff9"},
    {"sample_422_optimized.jpg",
     "d6c22a7159567866f00af5f1a2ff3ba7647f5375c43b03baed35706491fe1385",
     "d6c22a7159567866f00af5f1a2ff3ba7647f5375c43b03baed35706491fe1385"},
    {"sample_422_qslots_012.jpg",
     "13806cce0e1da32f98922b2a14765b2ecd4f98bf83bacb33bcb9cb35cde87c35",
     "13806cce0e1da32f98922b2a14765b2ecd4f98bf83bacb33bcb9cb35cde87c35"},
    {"sample_422_restart.jpg",
     "d6c22a7159567866f00af5f1a2ff3ba7647f5375c43b03baed35706491fe1385",
     "d6c22a7159567866f00af5f1a2ff3ba7647f5375c43b03baed35706491fe1385"},
    {"sample_422_stacked_restart.jpg",
     "74557d6b85babec90179fff2939223b9137fb2f3d9e74043fb4c5ec06067f4d5",
     "74557d6b85babec90179fff2939223b9137fb2f3d9e74043fb4c5ec06067f4d5"},
    {"sample_444.jpg",
     "40ac6451c2692a491d1f704bd680fb3dd8eac474fdb0ea8df8d8ee02ae32c547",
     "40ac6451c2692a491d1f704bd680fb3dd8eac474fdb0ea8df8d8ee02ae32c547"},
    {"sample_444_17x9_restart.jpg",
     "b931e7c0bca6d068fc0c2f4fc8105430fee7a967cbbaa57896733b26f704f967",
     "b931e7c0bca6d068fc0c2f4fc8105430fee7a967cbbaa57896733b26f704f967"},
    {"sample_444_1x2_optimized.jpg",
     "3bb672732d34b06c60b54ac852dffce31bf11915b140e9bd121bcc781f221c09",
     "3bb672732d34b06c60b54ac852dffce31bf11915b140e9bd121bcc781f221c09"},
    {"sample_444_2x1_restart.jpg",
     "b0d5977f78dfe7d0c5f88946029309a23139119ccc7ed3cefbfe4db210af6e74",
     "b0d5977f78dfe7d0c5f88946029309a23139119ccc7ed3cefbfe4db210af6e74"},
    {"sample_444_ffmpeg.jpg",
     "f6c757cc0084ed9a190bb4095c1415660c2d084ad91a3e411e5020177e56b8d8",
     "f6c757cc0084ed9a190bb4095c1415660c2d084ad91a3e411e5020177e56b8d8"},
    {"sample_444_imagemagick.jpg",
     "adb3c70e6d9d84824da6240f850e277594966d9cb2e51dcc5f3a1dc1938bbd31",
     "adb3c70e6d9d84824da6240f850e277594966d9cb2e51dcc5f3a1dc1938bbd31"},
    {"sample_444_jpegenc.jpg",
     "e23b58ba2f5b65aa735d7acbbe451262efcdbf73969fa7bdc5d11ba7b5dedd43",
     "e23b58ba2f5b65aa735d7acbbe451262efcdbf73969fa7bdc5d11ba7b5dedd43"},
    {"sample_grey.jpg",
     "5036f6f09259b5ed93e61af3d4d945887e19bba95a9e9eb3ee1cba4fe33abccd",
     "5036f6f09259b5ed93e61af3d4d945887e19bba95a9e9eb3ee1cba4fe33abccd"},
    {"sample_grey_jpegenc.jpg",
     "1c76cbf73f138a3112daf1e50e2f8707b012d6a9d13d66192a7361bd5c9ce4ae",
     "1c76cbf73f138a3112daf1e50e2f8707b012d6a9d13d66192a7361bd5c9ce4ae"},
    {"sample_grey_odd_restart.jpg",
     "cf2d92e252f440c2ce220d5797292ea7dab58fcab79681effb9dda3692a02593",
     "cf2d92e252f440c2ce220d5797292ea7dab58fcab79681effb9dda3692a02593"},
};
// clang-format on

bytes read_data(const std::string& name) {
    // Binary mode keeps the bytes as stored on platforms that translate line ends. A file that
    // can't be opened raises nothing here and gives an empty vector, so the caller has to check
    // for that.
    std::ifstream in(std::filesystem::path(MJFRAME_TEST_DATA) / name, std::ios::binary);
    // istreambuf_iterator takes raw characters; istream_iterator would skip whitespace bytes and
    // damage the data.
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// A failure text can never equal a 64-digit digest, so it fails the comparison and names its cause
// in the test output. In print mode the text would land in a row instead, so read the printed rows
// before pasting them.
std::string decoded_sha(const bytes& frame, bool force_generic, bool baseline_kernels = false) {
    int32_t size = 0, h = 0, w = 0, r1 = 0, r2 = 0, mode = 0;
    const auto n = static_cast<int32_t>(frame.size());
    // Must come before the decode: the size it reports is the length of the output buffer.
    if (get_frame_properties(n, frame.data(), &size, &h, &w, &r1, &r2, &mode) != DEC_OK) {
        return "properties failed";
    }
    // The fixed fill makes the digest repeatable: a byte the decoder left alone would be hashed as
    // 0xA5, not as whatever the memory held.
    bytes out(static_cast<size_t>(size), 0xA5);
    // Starts from the defaults so that only the two switches set below differ from them.
    mjframe::decode_options options = mjframe::default_decode_options();
    options.force_generic = force_generic;
    options.baseline_kernels = baseline_kernels;
    const int32_t rc = mjframe::decode_frame_with(n, frame.data(), out.data(), options);
    if (rc != DEC_OK) return "result " + std::to_string(rc);
    return testsupport::sha256_hex(out);
}

// Known digests of a three-byte and an empty message. If this fails too, suspect the hash helper
// before the decoder.
TEST(GoldenFrames, Sha256Check) {
    EXPECT_EQ(testsupport::sha256_hex({'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(testsupport::sha256_hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GoldenFrames, EveryFrameInTestData) {
    // Only the variable's presence counts, so any value, even 0, selects printing.
    if (std::getenv("MJFRAME_GOLDEN_PRINT") != nullptr) {
        // directory_iterator gives no fixed order; the set sorts the names, so regenerated rows
        // keep their places and a diff shows just the changed ones.
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(MJFRAME_TEST_DATA)) {
            if (e.path().extension() == ".jpg") names.insert(e.path().filename().string());
        }
        for (const std::string& name : names) {
            const bytes frame = read_data(name);
            // Prints in the table's own source layout. Baseline kernels stay off here, so the
            // comparison below is what shows that they give the same bytes.
            std::printf("    {\"%s\",\n     \"%s\",\n     \"%s\"},\n", name.c_str(),
                        decoded_sha(frame, false).c_str(), decoded_sha(frame, true).c_str());
        }
        // Leaves the test at once, so the table about to be replaced is not compared, and the run
        // is reported as skipped, not passed.
        GTEST_SKIP() << "printed the table";
    }
    std::set<std::string> listed;
    for (const golden& g : GOLDEN) {
        SCOPED_TRACE(g.file);
        listed.insert(g.file);
        const bytes frame = read_data(g.file);
        // Stops the whole test at a missing or empty file; later rows and the directory check do
        // not run.
        ASSERT_FALSE(frame.empty());
        // The same bytes with the wide kernels (where the processor has
        // them) and with the baseline ones.
        for (const bool baseline : {false, true}) {
            SCOPED_TRACE(baseline ? "baseline kernels" : "the kernels the processor runs");
            // Both kernel choices are held to one digest, so a difference of a single byte between
            // them fails.
            EXPECT_EQ(decoded_sha(frame, false, baseline), g.chosen_path);
            EXPECT_EQ(decoded_sha(frame, true, baseline), g.generic);
        }
    }
    // A frame added to tests/data without its row fails too.
    for (const auto& e : std::filesystem::directory_iterator(MJFRAME_TEST_DATA)) {
        if (e.path().extension() == ".jpg") {
            // EXPECT, not ASSERT, so one run reports every file that lacks a row.
            EXPECT_TRUE(listed.count(e.path().filename().string())) << e.path() << " has no row";
        }
    }
}

}  // namespace
