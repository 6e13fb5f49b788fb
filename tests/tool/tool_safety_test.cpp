// SPDX-License-Identifier: BSD-2-Clause
// The mjframe program's promises about the user's files, signals and memory,
// end to end: an output that names the input is refused, a failing run
// leaves an existing output as it was, Ctrl-C, SIGTERM, SIGHUP and SIGQUIT
// end at a whole frame (also while a FIFO waits for its reader) and keep
// every frame read from a camera on a pipe, which leaves without lag; a closed
// pipe ends the run quietly, a dangling link is written through, and hostile
// frames that claim huge pictures cost their bytes, not their claims.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/frame_builder.h"
#include "support/libjpeg_codec.h"
#include "support/tool_fixtures.h"

namespace {

using namespace toolfixtures;
namespace fs = std::filesystem;


#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;  // its shadow memory defeats RLIMIT_AS and RSS bounds
#else
constexpr bool address_sanitizer = false;
#endif

run_result mjframe(const std::string& args) { return run_shell(quote(tool_path) + " " + args); }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Files the tool left in a folder besides the ones named.
std::vector<std::string> leftovers(const temp_dir& t, const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(t.dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
}

bytes small_frame(int seed) {
    testsupport::encode_options o;
    o.width = 72;
    o.height = 40;
    o.seed = static_cast<uint32_t>(seed);
    return testsupport::encode_jpeg(o);
}

bytes stream_of(int count) {
    bytes s;
    for (int i = 0; i < count; ++i) append(s, small_frame(i + 1));
    return s;
}

// A few dozen bytes that claim a width x height picture and end before any
// of its data.
bytes claiming_frame(int width, int height) {
    using namespace testsupport;
    return marker(0xD8) + sof0_420(width, height) + sos3() + bytes(9, 0) + marker(0xD9);
}

// The tool as a child process with its standard input and output as pipes
// to the test, so that it can be stopped at a known point.
struct child {
    pid_t pid = -1;
    int in = -1, out = -1;  // -1: /dev/null
    void feed(const bytes& data, size_t from, size_t to) const {
        for (size_t at = from; at < to;) {
            const ssize_t n = ::write(in, data.data() + at, to - at);
            if (n <= 0) return;  // the tool has gone
            at += static_cast<size_t>(n);
        }
    }
    void close_input() {
        if (in >= 0) ::close(in);
        in = -1;
    }
};

child spawn(const std::vector<std::string>& args, bool pipe_in, bool pipe_out,
            const std::string& err_path, rlim_t address_space = RLIM_INFINITY) {
    ::signal(SIGPIPE, SIG_IGN);  // feeding a tool that has ended must not end the test
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv_text = {tool_path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(pipe_in ? in_pipe[0] : null_fd, STDIN_FILENO);
        ::dup2(pipe_out ? out_pipe[1] : null_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // A clean start whatever the test runner set: default dispositions,
        // nothing blocked.
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
        const rlimit no_core{0, 0};  // SIGQUIT's default action would dump one
        ::setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (address_space != RLIM_INFINITY) {
            const rlimit limit{address_space, address_space};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    child c;
    c.pid = pid;
    if (pipe_in) {
        ::close(in_pipe[0]);
        c.in = in_pipe[1];
    }
    if (pipe_out) {
        ::close(out_pipe[1]);
        c.out = out_pipe[0];
    }
    return c;
}

struct ended {
    int status = 0;
    long max_rss_kb = 0;
    bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

ended wait_for(child& c) {
    c.close_input();
    if (c.out >= 0) ::close(c.out);
    ended e;
    rusage usage{};
    ::wait4(c.pid, &e.status, 0, &usage);
    e.max_rss_kb = usage.ru_maxrss;
    return e;
}

// Polls until `ready` holds, for at most ten seconds.
template <class F>
bool eventually(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string text_of(const std::string& path) {
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

TEST(ToolSafety, OutputNamingTheInputIsRefused) {
    REQUIRE_TOOL();
    temp_dir t;
    const bytes clip = read_file(sample_clip);
    write_file(t.path("a.avi"), clip);
    fs::create_symlink(t.path("a.avi"), t.path("link.y4m"));
    fs::create_hard_link(t.path("a.avi"), t.path("hard.yuv"));
    write_file(t.path("f_0003.png"), clip);  // an AVI under a name the pattern makes
    const std::string a = quote(t.path("a.avi"));
    const struct {
        const char* name;
        std::string args;
    } cases[] = {
        {"same name", "decode -f y4m " + a + " -o " + a},
        {"symbolic link", "decode " + a + " -o " + quote(t.path("link.y4m"))},
        {"hard link", "decode " + a + " -o " + quote(t.path("hard.yuv"))},
        {"standard input", "decode -f yuv - -o " + a + " < " + a},
        {"standard output appending to it", "decode " + a + " -o - >> " + a},
        {"PNG pattern", "decode --frames 5 " + quote(t.path("f_0003.png")) + " -o " +
                            quote(t.path("f_%04d.png"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = mjframe(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "input file")) << r.err;
        EXPECT_EQ(read_file(t.path("a.avi")), clip);
        EXPECT_EQ(read_file(t.path("f_0003.png")), clip);
        EXPECT_EQ(leftovers(t, {"a.avi", "link.y4m", "hard.yuv", "f_0003.png"}),
                  std::vector<std::string>{});
    }
}

TEST(ToolSafety, FailedRunLeavesAnExistingOutputAsItWas) {
    REQUIRE_TOOL();
    temp_dir t;
    write_file(t.path("junk.bin"), text("no JPEG frame in here, only text"));
    bytes refused = small_frame(1);  // SOF0 asking for 4:4:0: refused before any picture
    for (size_t i = 2; i + 12 < refused.size(); ++i) {
        if (refused[i] == 0xFF && refused[i + 1] == 0xC0) {
            refused[i + 11] = 0x12;
            break;
        }
    }
    bytes refused_first = refused;
    append(refused_first, stream_of(3));
    write_file(t.path("refused.mjpg"), refused_first);
    const std::vector<std::string> inputs = {"junk.bin", "refused.mjpg"};
    for (const std::string& in : inputs) {
        for (const char* out : {"keep.y4m", "keep.yuv", "keep.png"}) {
            SCOPED_TRACE(in + " -> " + out);
            write_file(t.path(out), text("precious"));
            // One PNG file takes one frame, and the refused one is the first.
            const std::string args = (std::string(out).ends_with(".png") ? "--frames 1 " : "") +
                                     quote(t.path(in)) + " -o " + quote(t.path(out));
            const run_result r = mjframe("decode " + args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(text_of(t.path(out)), "precious");
            // And no empty file where there was none.
            fs::remove(t.path(out));
            EXPECT_EQ(mjframe("decode -q " + args).status, 1);
            EXPECT_FALSE(fs::exists(t.path(out)));
            EXPECT_EQ(leftovers(t, {"junk.bin", "refused.mjpg"}), std::vector<std::string>{});
        }
    }

    // A successful run replaces the file a link names, not the link, and
    // keeps the file's permissions.
    write_file(t.path("s.mjpg"), stream_of(3));
    write_file(t.path("target.y4m"), text("old"));
    ::chmod(t.path("target.y4m").c_str(), 0640);
    fs::create_symlink("target.y4m", t.path("link.y4m"));
    ASSERT_EQ(mjframe("decode -q " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("link.y4m"))).status, 0);
    EXPECT_TRUE(fs::is_symlink(t.path("link.y4m")));
    EXPECT_EQ(parse_y4m(read_file(t.path("target.y4m"))).frames.size(), 3u);
    struct stat st {};
    ASSERT_EQ(::stat(t.path("target.y4m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A dangling link is written through as well: its target is created
    // (through a chain of links, relative ones from their own folder), the
    // links stay. A target in a missing folder is refused, the link kept.
    fs::create_directory(t.path("sub"));
    fs::create_symlink("sub/first.y4m", t.path("dangling.y4m"));
    fs::create_symlink("second.y4m", t.path("sub/first.y4m"));
    ASSERT_EQ(mjframe("decode -q " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("dangling.y4m"))).status, 0);
    EXPECT_TRUE(fs::is_symlink(t.path("dangling.y4m")));
    EXPECT_TRUE(fs::is_symlink(t.path("sub/first.y4m")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.path("sub/second.y4m"))));
    EXPECT_EQ(parse_y4m(read_file(t.path("sub/second.y4m"))).frames.size(), 3u);
    fs::create_symlink("nowhere/x.y4m", t.path("lost.y4m"));
    const run_result lost = mjframe("decode -q " + quote(t.path("s.mjpg")) + " -o " + quote(t.path("lost.y4m")));
    EXPECT_EQ(lost.status, 1);
    EXPECT_TRUE(contains(lost.err, "the output folder " + t.path("nowhere") + " does not exist")) << lost.err;
    EXPECT_TRUE(fs::is_symlink(t.path("lost.y4m")));
    EXPECT_FALSE(fs::exists(t.path("nowhere")));
    // Past the file size limit SIGXFSZ is ignored: the write fails with
    // EFBIG as on a full disk, the old file stays, no temporary file is left.
    write_file(t.path("limited.y4m"), text("precious"));
    const run_result limited = run_shell("ulimit -f 1024 && " + quote(tool_path) + " decode -q " +
                                         quote(sample_clip) + " -o " + quote(t.path("limited.y4m")));
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(contains(limited.err, "File too large")) << limited.err;
    EXPECT_EQ(text_of(t.path("limited.y4m")), "precious");
    for (const auto& e : fs::directory_iterator(t.dir)) {
        EXPECT_FALSE(contains(e.path().filename().string(), ".mjframe-")) << e.path();
    }
    // Devices are written in place, not replaced.
    EXPECT_EQ(mjframe("decode -q " + quote(t.path("s.mjpg")) + " -f y4m -o /dev/null").status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A write error (here /dev/full, through a link that the pattern makes)
// gives the system's reason and the PNG files written before it, which stay
// whole; no temporary file is left.
TEST(ToolSafety, FullDiskStopsPngOutputWithTheReason) {
    REQUIRE_TOOL();
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
    temp_dir t;
    write_file(t.path("s.mjpg"), stream_of(5));
    fs::create_symlink("/dev/full", t.path("f_2.png"));
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const run_result r = mjframe("decode -q -j " + std::string(threads) + " " +
                                     quote(t.path("s.mjpg")) + " -o " + quote(t.path("f_%d.png")));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "f_2.png: write failed: " + std::string(std::strerror(ENOSPC)) +
                                        "; 2 PNG files written before it, kept"))
            << r.err;
        EXPECT_TRUE(read_png(t.path("f_0.png")).has_value());
        EXPECT_TRUE(read_png(t.path("f_1.png")).has_value());
        EXPECT_EQ(leftovers(t, {"s.mjpg", "f_0.png", "f_1.png", "f_2.png"}), std::vector<std::string>{});
        fs::remove(t.path("f_0.png"));
        fs::remove(t.path("f_1.png"));
    }
    // The one file of a single-frame PNG output, and a YUV4MPEG2 stream.
    for (const char* format : {"png", "y4m"}) {
        const run_result r = mjframe("decode -q --frames 1 -f " + std::string(format) + " " +
                                     quote(t.path("s.mjpg")) + " -o /dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mjframe: /dev/full: write failed: " + std::string(std::strerror(ENOSPC)) + "\n");
    }
}

struct signal_case {
    const char* name;
    int sig;
    const char* output;
    bool existing;     // an older file of that name is there
    bool before_first;  // the signal comes before any frame
    bool silent;        // no more input comes after the signal; the pipe stays open
};

TEST(ToolSafety, SignalEndsTheRunAtAWholeFrame) {
    REQUIRE_TOOL();
    const bytes clip = read_file(sample_clip);  // 100 frames of 640x360
    const signal_case cases[] = {
        {"SIGINT, YUV4MPEG2 replacing a file", SIGINT, "out.y4m", true, false, false},
        {"SIGTERM, raw I420", SIGTERM, "out.yuv", false, false, false},
        {"SIGTERM, PNG pattern", SIGTERM, "f_%03d.png", false, false, false},
        {"SIGINT before the first frame", SIGINT, "out.y4m", true, true, false},
        {"SIGINT while the input is silent", SIGINT, "out.y4m", false, false, true},
        // A closed terminal, a dropped ssh session, Ctrl-\\: the same rules.
        {"SIGHUP, YUV4MPEG2 replacing a file", SIGHUP, "out.y4m", true, false, false},
        {"SIGQUIT, raw I420", SIGQUIT, "out.yuv", false, false, false},
        {"SIGHUP while the input is silent", SIGHUP, "out.y4m", false, false, true},
        {"SIGQUIT before the first frame", SIGQUIT, "out.y4m", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir t;
        const std::string out = t.path(c.output);
        const bool png = contains(c.output, ".png");
        if (c.existing) write_file(out, text("precious"));
        // One thread for PNG, so that every frame fed is written before the
        // tool waits for more input.
        child k = spawn({"decode", "-q", "-j", png ? "1" : "4", "-", "-o", out}, true, false,
                        t.path("err"));
        ASSERT_GT(k.pid, 0);
        const bytes& input = clip;
        // Part of the input, then wait until the tool has written from it.
        const size_t part = c.before_first ? 0 : input.size() * 3 / 10;
        k.feed(input, 0, part);
        if (c.before_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else if (png) {
            ASSERT_TRUE(eventually([&] { return fs::exists(t.path("f_001.png")); }));
        } else {
            // The temporary file grows by whole 1 MiB buffers.
            ASSERT_TRUE(eventually([&] {
                for (const auto& e : fs::directory_iterator(t.dir)) {
                    if (contains(e.path().filename().string(), ".mjframe-") && e.file_size() >= (1u << 20))
                        return true;
                }
                return false;
            }));
        }
        // Let the tool decode all it has and wait for input that never comes.
        if (c.silent) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(k.pid, c.sig);
        if (c.silent) {
            // The first signal is enough, with the input still open.
            EXPECT_TRUE(eventually([&] {
                siginfo_t info{};
                return ::waitid(P_PID, static_cast<id_t>(k.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == k.pid;
            }));
        } else {
            k.feed(input, part, input.size());
        }
        const ended e = wait_for(k);
        EXPECT_TRUE(e.killed_by(c.sig)) << "status " << e.status << ": " << text_of(t.path("err"));

        std::vector<std::string> expected = {"err"};
        if (png) {
            size_t count = 0;
            for (const auto& f : fs::directory_iterator(t.dir)) {
                const std::string name = f.path().filename().string();
                if (name == "err") continue;
                expected.push_back(name);
                ++count;
                EXPECT_TRUE(read_png(f.path().string()).has_value()) << name << " is incomplete";
            }
            EXPECT_GE(count, 2u);
            EXPECT_LT(count, 100u);
        } else if (c.before_first) {
            EXPECT_EQ(text_of(out), "precious");
            expected.push_back(c.output);
        } else {
            const bytes written = read_file(out);
            const size_t frame_bytes = 640 * 360 * 3 / 2;
            size_t frames = 0;
            if (contains(c.output, ".y4m")) {
                const y4m_file y = parse_y4m(written);
                EXPECT_TRUE(y.ok) << "ends inside a frame";
                frames = y.frames.size();
            } else {
                EXPECT_EQ(written.size() % frame_bytes, 0u);
                frames = written.size() / frame_bytes;
            }
            EXPECT_GE(frames, 3u);
            EXPECT_LT(frames, 100u);
            expected.push_back(c.output);
        }
        EXPECT_EQ(leftovers(t, expected), std::vector<std::string>{});
    }
}

// A camera on a pipe: frames every 40 ms, as a 25 fps webcam sends them.
// Each picture leaves as soon as it is decoded, at any thread count, and
// Ctrl-C writes every frame the tool has read: only what the pipe still
// holds is lost, and the output ends at a whole frame.
struct camera_run {
    double first_frame = -1;  // seconds from the first frame sent to the first picture out
    size_t sent = 0, written = 0;
    bool whole = false;       // the output is a header and whole frames
    ended e;
    std::string err;
};

camera_run run_camera(const std::vector<std::string>& threads, double stop_after) {
    constexpr int width = 160, height = 120;  // small frames: many fit in a lookahead
    std::vector<bytes> frames;
    for (int i = 0; i < 8; ++i) {
        testsupport::encode_options o;
        o.width = width;
        o.height = height;
        o.seed = static_cast<uint32_t>(i + 1);
        frames.push_back(testsupport::encode_jpeg(o));
    }
    temp_dir t;
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), threads.begin(), threads.end());
    args.insert(args.end(), {"-", "-o", "-", "-f", "y4m"});
    child k = spawn(args, true, true, t.path("err"));
    camera_run r;
    if (k.pid <= 0) return r;
    const auto t0 = std::chrono::steady_clock::now();
    bytes out;
    std::atomic<bool> got_first{false};
    std::thread drain([&] {
        uint8_t buffer[1 << 16];
        for (ssize_t n; (n = ::read(k.out, buffer, sizeof buffer)) > 0;) {
            out.insert(out.end(), buffer, buffer + n);
            if (!got_first && std::search(out.begin(), out.end(), std::begin("FRAME"),
                                          std::end("FRAME") - 1) != out.end()) {
                r.first_frame = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                got_first = true;
            }
        }
    });
    for (;;) {
        const auto due = t0 + std::chrono::milliseconds(40 * r.sent);
        std::this_thread::sleep_until(due);
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (stop_after > 0 ? now >= stop_after : (got_first && r.sent >= 4) || now > 5) break;
        k.feed(frames[r.sent % frames.size()], 0, frames[r.sent % frames.size()].size());
        ++r.sent;
    }
    if (stop_after > 0) {
        ::kill(k.pid, SIGINT);  // the camera goes on, its pipe open
        EXPECT_TRUE(eventually([&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(k.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == k.pid;
        })) << "still running after Ctrl-C";
    } else {
        k.close_input();
    }
    drain.join();
    ::close(k.out);
    k.out = -1;
    r.e = wait_for(k);
    r.err = text_of(t.path("err"));
    const y4m_file y = parse_y4m(out);
    r.whole = y.ok;
    r.written = y.frames.size();
    return r;
}

TEST(ToolSafety, CameraOnAPipeHasNoLagAndCtrlCKeepsWhatWasRead) {
    REQUIRE_TOOL();
    const camera_run one = run_camera({"-j", "1"}, 0);
    const camera_run many = run_camera({}, 0);  // the default thread count
    ASSERT_GE(one.first_frame, 0) << one.err;
    ASSERT_GE(many.first_frame, 0) << many.err;
    EXPECT_LE(many.first_frame, one.first_frame + 0.15)
        << "one thread " << one.first_frame << " s, default " << many.first_frame << " s";
    // A frame's end shows with the next frame's start, 40 ms on; a reader
    // that waits for a full lookahead first holds it for several frames.
    EXPECT_LT(one.first_frame, 0.2) << one.err;
    EXPECT_EQ(many.written, many.sent) << many.err;

    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const camera_run r = run_camera({"-j", threads}, 2.0);
        EXPECT_TRUE(r.e.killed_by(SIGINT)) << "status " << r.e.status << ": " << r.err;
        EXPECT_TRUE(r.whole) << "ends inside a frame";
        // The pipe may still hold the last frame or two sent.
        EXPECT_GE(r.written + 3, r.sent) << r.err;
        EXPECT_LE(r.written, r.sent);
        EXPECT_TRUE(contains(r.err, "interrupted after writing " + std::to_string(r.written) + " frames"))
            << r.err;
    }
}

// A FIFO with no reader keeps the open waiting; the first signal ends the
// wait, and the process, by that signal, leaving the FIFO as it was.
TEST(ToolSafety, SignalEndsTheWaitForAFifoReader) {
    REQUIRE_TOOL();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir t;
        ASSERT_EQ(::mkfifo(t.path("out.y4m").c_str(), 0644), 0);
        child k = spawn({"decode", "-q", sample_clip, "-o", t.path("out.y4m")}, false, false, t.path("err"));
        ASSERT_GT(k.pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // blocked in open(2) by now
        ::kill(k.pid, sig);
        EXPECT_TRUE(eventually([&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(k.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == k.pid;
        })) << "still waiting after the first signal";
        if (::kill(k.pid, 0) == 0) {
            // Reap it, whatever it is doing: a reader ends the wait.
            const int reader = ::open(t.path("out.y4m").c_str(), O_RDONLY | O_NONBLOCK);
            ::kill(k.pid, SIGKILL);
            if (reader >= 0) ::close(reader);
        }
        const ended e = wait_for(k);
        EXPECT_TRUE(e.killed_by(sig)) << "status " << e.status << ": " << text_of(t.path("err"));
        EXPECT_TRUE(fs::is_fifo(t.path("out.y4m")));
        EXPECT_EQ(leftovers(t, {"out.y4m", "err"}), std::vector<std::string>{});
    }
}

// A picture is never written onto a terminal, whether -o is left out or
// given as "-": the run ends with a usage error and the terminal gets nothing.
TEST(ToolSafety, NoPictureOntoATerminal) {
    REQUIRE_TOOL();
    temp_dir t;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decode", sample_clip}, {"decode", sample_clip, "-o", "-"}}) {
        SCOPED_TRACE(args.size() == 2 ? "no -o" : "-o -");
        std::vector<std::string> argv_text = {tool_path};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err = t.path("err");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int tty = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(tty, STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_TRUE(contains(text_of(err), "terminal") || contains(text_of(err), "no output"))
            << text_of(err);
        // Nothing reached the terminal.
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        char byte = 0;
        EXPECT_LE(::read(master, &byte, 1), 0);
    }
    ::close(master);
}

TEST(ToolSafety, ClosedPipeEndsTheRunQuietly) {
    REQUIRE_TOOL();
    temp_dir t;
    child k = spawn({"decode", sample_clip, "-o", "-"}, false, true, t.path("err"));
    ASSERT_GT(k.pid, 0);
    char head[100];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(k.out, head + got, sizeof head - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, sizeof head);
    const ended e = wait_for(k);  // closes our end, as `head -c 100` does
    EXPECT_TRUE(e.killed_by(SIGPIPE)) << "status " << e.status;
    EXPECT_EQ(text_of(t.path("err")), "");
}

TEST(ToolSafety, HugeClaimedFramesAreBoundedAndRefused) {
    REQUIRE_TOOL();
    temp_dir t;
    // 26752 x 26752 is the largest picture the library accepts: a 1 GB
    // buffer from a few dozen bytes.
    write_file(t.path("huge.jpg"), claiming_frame(26752, 26752));
    // One quantity per name: --max-picture-size bounds the decoded picture,
    // --max-input-size the compressed bytes; --max-frame-size is the old
    // name of the first, with a warning.
    struct limit_case {
        const char* options;
        const char* says;
        bool deprecated;
    };
    const limit_case cases[] = {
        {"--max-picture-size 512M", "over the limit of 536870912 bytes (--max-picture-size raises it)",
         false},
        {"--max-frame-size 512M", "over the limit of 536870912 bytes (--max-picture-size raises it)",
         true},
        {"--max-input-size 40", "no end of image within 40 bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const run_result refused = mjframe("decode " + std::string(c.options) + " " +
                                           quote(t.path("huge.jpg")) + " -o " + quote(t.path("a.y4m")));
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(contains(refused.err, c.says)) << refused.err;
        EXPECT_EQ(contains(refused.err, "--max-frame-size is deprecated"), c.deprecated) << refused.err;
        EXPECT_FALSE(fs::exists(t.path("a.y4m")));
    }
    // Without a bound of the tool's, the claim is the library's to refuse
    // or take: the picture fits, and the data behind the headers does not.
    const run_result unbounded = mjframe("decode " + quote(t.path("huge.jpg")) + " -o " +
                                         quote(t.path("a.y4m")));
    EXPECT_EQ(unbounded.status, 1);
    EXPECT_FALSE(contains(unbounded.err, "over the limit")) << unbounded.err;

    // Twelve frames of 48 MiB each with fifteen threads: the budget lets one
    // through at a time, where all twelve would be in flight without it.
    // (Above 32 MiB glibc always maps and unmaps, so the peak RSS shows the
    // frames held, not what the allocator keeps for reuse.)
    bytes many;
    for (int i = 0; i < 12; ++i) append(many, claiming_frame(8192, 4096));
    write_file(t.path("many.mjpg"), many);
    child k = spawn({"decode", "-q", "-j", "15", "--keep-going", "--memory", "60M",
                     t.path("many.mjpg"), "-o", t.path("b.y4m")},
                    false, false, t.path("err"));
    const ended bounded = wait_for(k);
    EXPECT_EQ(bounded.exit_code(), 1);  // none decodes
    EXPECT_TRUE(contains(text_of(t.path("err")), "no frame decoded; 12 failed")) << text_of(t.path("err"));
    if (!address_sanitizer) {
        EXPECT_LT(bounded.max_rss_kb, 2 * 48 * 1024);
    }

    // Frames of a few dozen bytes claiming 16000x16000 (384 MB each) cost
    // their bytes: the claimed buffers are never filled before decoding.
    // With them zero-filled, 200 took 17 s and 5 GB at 15 threads (146 s at
    // one); the limits leave a wide margin for slow machines. Every refused
    // frame is replaced by the good picture before it, never by the
    // untouched memory of its own buffer.
    bytes claims = small_frame(1);
    for (int i = 0; i < 200; ++i) append(claims, claiming_frame(16000, 16000));
    write_file(t.path("claims.mjpg"), claims);
    for (const char* threads : {"15", "1"}) {
        SCOPED_TRACE(std::string("-j ") + threads);
        const auto start = std::chrono::steady_clock::now();
        k = spawn({"decode", "-q", "-j", threads, "--keep-going", t.path("claims.mjpg"), "-o",
                   t.path("claims.y4m")},
                  false, false, t.path("err"));
        const ended cheap = wait_for(k);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Frames were replaced: completed, status 3.
        EXPECT_EQ(cheap.exit_code(), 3) << text_of(t.path("err"));
        EXPECT_LT(seconds, 5.0);
        if (!address_sanitizer) {
            EXPECT_LT(cheap.max_rss_kb, 256 * 1024);
        }
        const y4m_file y = parse_y4m(read_file(t.path("claims.y4m")));
        ASSERT_EQ(y.frames.size(), 201u);
        for (const auto& f : y.frames) ASSERT_EQ(f, y.frames[0]);
    }

    // An allocation that fails on a worker thread is a message, not an abort.
    if (address_sanitizer) GTEST_SKIP() << "an address-space limit does not work under ASan";
    k = spawn({"decode", "-j", "4", t.path("huge.jpg"), "-o", t.path("c.y4m")}, false, false,
              t.path("err"), rlim_t{768} << 20);
    const ended oom = wait_for(k);
    EXPECT_EQ(oom.exit_code(), 1) << "status " << oom.status;
    EXPECT_EQ(text_of(t.path("err")), "mjframe: out of memory\n");
    EXPECT_FALSE(fs::exists(t.path("c.y4m")));
    EXPECT_EQ(leftovers(t, {"huge.jpg", "many.mjpg", "b.y4m", "claims.mjpg", "claims.y4m", "err"}),
              std::vector<std::string>{});
}

// --memory holds at many threads: pictures decoded on fifteen threads and
// freed on the writing one go back to the system, not into each thread's
// malloc arena. 4096x2304 frames (14 MB decoded) at -j 15 --memory 1 peaked
// at 234 MB that way, against 62 MB at -j 1; one frame in flight, the last
// good picture and the writer's copy need about 45 MB.
TEST(ToolSafety, MemoryBudgetHoldsAtManyThreads) {
    REQUIRE_TOOL();
    if (address_sanitizer) GTEST_SKIP() << "ASan's shadow memory defeats RSS bounds";
    temp_dir t;
    testsupport::encode_options o;
    o.width = 4096;
    o.height = 2304;
    const bytes frame = testsupport::encode_jpeg(o);
    bytes stream;
    for (int i = 0; i < 24; ++i) append(stream, frame);
    write_file(t.path("big.mjpg"), stream);
    child k = spawn({"decode", "-q", "-j", "15", "--memory", "1", t.path("big.mjpg"), "-f", "yuv",
                     "-o", "/dev/null"},
                    false, false, t.path("err"));
    const ended e = wait_for(k);
    EXPECT_EQ(e.exit_code(), 0) << text_of(t.path("err"));
    EXPECT_LT(e.max_rss_kb, 120 * 1024);
}

// Refused frames cost a count, not a record each: two million frames of
// four bytes (SOI, EOI) took 22 MB in info and decode --keep-going, one
// frame number each, against 5.5 MB for five of them.
TEST(ToolSafety, RefusedFramesCostACountNotARecordEach) {
    REQUIRE_TOOL();
    if (address_sanitizer) GTEST_SKIP() << "ASan's shadow memory defeats RSS bounds";
    temp_dir t;
    for (const auto& [name, count] : {std::pair{"few.mjpg", 5}, std::pair{"empty.mjpg", 2000000}}) {
        bytes empty_frames;
        for (int i = 0; i < count; ++i) append(empty_frames, {0xFF, 0xD8, 0xFF, 0xD9});
        write_file(t.path(name), empty_frames);
    }
    // Against the same run over five frames: a forked child's peak counts
    // the pages of this process too.
    for (const std::string command : {"info", "decode"}) {
        SCOPED_TRACE(command);
        long peak_kb[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const std::string in = t.path(i == 0 ? "few.mjpg" : "empty.mjpg");
            const std::vector<std::string> args =
                command == "info" ? std::vector<std::string>{"info", in}
                                  : std::vector<std::string>{"decode", "-q", "-j", "1", "--keep-going", in,
                                                             "-o", t.path("e.y4m")};
            child k = spawn(args, false, false, t.path("err"));
            const ended e = wait_for(k);
            EXPECT_EQ(e.exit_code(), 1) << text_of(t.path("err"));
            peak_kb[i] = e.max_rss_kb;
        }
        EXPECT_LT(peak_kb[1], peak_kb[0] + 4 * 1024);
    }
    // The summary still counts them all and names the first few.
    const run_result info = run_shell(quote(tool_path) + " info " + quote(t.path("empty.mjpg")));
    EXPECT_NE(info.out.find("2000000 frames (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ...): refused"), std::string::npos)
        << info.out;

    // Refusals that name a frame's own offsets are kinds of their own: past
    // 64 kinds, the rest are only counted. Frame k: a comment of k bytes,
    // then a DQT of length 1.
    bytes kinds;
    for (uint8_t k = 0; k < 70; ++k) {
        append(kinds, {0xFF, 0xD8, 0xFF, 0xFE, 0x00, static_cast<uint8_t>(k + 2)});
        append(kinds, bytes(k, 'a'));
        append(kinds, {0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xD9});
    }
    write_file(t.path("kinds.mjpg"), kinds);
    const run_result summary = run_shell(quote(tool_path) + " info " + quote(t.path("kinds.mjpg")));
    EXPECT_EQ(std::count(summary.out.begin(), summary.out.end(), '\n'), 1 + 64 + 1) << summary.out;
    EXPECT_NE(summary.out.find("\n  6 frames of further kinds (6 refused)\n"), std::string::npos) << summary.out;
}

}  // namespace
