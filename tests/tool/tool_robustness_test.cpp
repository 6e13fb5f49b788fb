// SPDX-License-Identifier: BSD-2-Clause
// The tool's input readers on inputs that once made them fault or hang
// (fuzz/regressions/container-*): read from memory and through a file
// descriptor, each must finish with the same frames, and a start anywhere
// with the frames from there. A reader that hangs
// fails the test after a deadline instead of stalling the suite.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "input/input.h"

namespace {

const std::filesystem::path regressions_dir = MJFRAME_FUZZ_REGRESSIONS;

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct reading {
    bool refused = false;
    std::vector<std::vector<uint8_t>> frames;
};

// From frame `start` on, by the reader's seek; the frames passed over are
// left empty, so that a reading from the start compares whole.
reading read_all(mjtool::byte_input& in, uint64_t start = 0) {
    reading r;
    try {
        auto reader = mjtool::open_frames(in);
        r.frames.resize(start > 0 ? reader->seek_to(start) : 0);
        mjtool::frame_packet p;
        while (reader->next(p)) r.frames.push_back(p.data);
        if (reader->next(p)) r.frames.push_back({});  // reading went on past its end
    } catch (const mjtool::input_error&) {
        r.refused = true;
    }
    return r;
}

int file_of(const std::vector<uint8_t>& data) {
    const int fd = memfd_create("tool_robustness", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!data.empty() && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        ::close(fd);
        return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Both readings, or a hard failure when either does not finish in time: a
// hung reader cannot be stopped, so the process ends.
std::pair<reading, reading> read_both_within_deadline(const std::vector<uint8_t>& data,
                                                      const std::string& name) {
    auto job = std::async(std::launch::async, [&data] {
        mjtool::byte_input memory(std::span<const uint8_t>(data.data(), data.size()));
        reading a = read_all(memory);
        mjtool::byte_input file(file_of(data), true);
        reading b = read_all(file);
        return std::make_pair(std::move(a), std::move(b));
    });
    if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the reader did not finish within 20 s\n", name.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return job.get();
}

TEST(ToolRobustness, KeptContainerInputsFinishAlike) {
    ASSERT_TRUE(std::filesystem::is_directory(regressions_dir)) << regressions_dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(regressions_dir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind("container-", 0) != 0) continue;
        const auto [memory, file] = read_both_within_deadline(read_file(entry.path()), name);
        EXPECT_EQ(memory.refused, file.refused) << name;
        EXPECT_EQ(memory.frames, file.frames) << name;
        // A start anywhere gives the frames of the whole reading from there,
        // from memory and from a file (where the readers seek).
        const std::vector<uint8_t> data = read_file(entry.path());
        for (uint64_t start = 1; start <= memory.frames.size() + 9; ++start) {
            mjtool::byte_input in(std::span<const uint8_t>(data.data(), data.size()));
            mjtool::byte_input fd_in(file_of(data), true);
            for (mjtool::byte_input* input : {&in, &fd_in}) {
                reading from = read_all(*input, start);
                for (size_t i = 0; i < std::min<size_t>(start, from.frames.size()); ++i) from.frames[i] = memory.frames[i];
                EXPECT_EQ(from.frames, memory.frames) << name << ", start " << start << (input == &in ? "" : ", file");
            }
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}

// A list whose last bytes, fewer than a chunk header, lie past the end of
// the input: skipping them made no progress, and the header walk looped.
TEST(ToolRobustness, PaddingCutByTheEndOfInputEndsTheWalk) {
    const std::vector<uint8_t> riff_only{'R', 'I', 'F', 'F', 8, 0, 0, 0, 'A', 'V', 'I', ' '};
    const auto [memory, file] = read_both_within_deadline(riff_only, "RIFF header only");
    EXPECT_FALSE(memory.refused);
    EXPECT_TRUE(memory.frames.empty());
    EXPECT_EQ(memory.frames, file.frames);
}

}  // namespace
