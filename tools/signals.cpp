// SPDX-License-Identifier: BSD-2-Clause
#include "signals.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <initializer_list>

namespace mjtool {

namespace {

volatile sig_atomic_t pending_signal = 0;
// The cleanup path is written only while `cleanup_armed` is 0, so the
// handler never reads a half-copied name.
volatile sig_atomic_t cleanup_armed = 0;
char cleanup_path[PATH_MAX];

void on_stop_signal(int sig) {
    if (pending_signal != 0) {
        // Second signal: the user does not want to wait for the frame.
        if (cleanup_armed) ::unlink(cleanup_path);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);  // delivered when the handler returns
        return;
    }
    pending_signal = sig;
}

void stop_signal_set(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
}

[[noreturn]] void die_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action ends the process
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted calls keep a frame's write whole; the pipeline looks at the
    // flag between frames.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int stop_signal() { return pending_signal; }
bool stop_requested() { return pending_signal != 0; }

void set_cleanup_path(const char* path) {
    cleanup_armed = 0;
    if (path == nullptr || std::strlen(path) >= sizeof cleanup_path) return;
    std::memcpy(cleanup_path, path, std::strlen(path) + 1);
    cleanup_armed = 1;
}

signal_block::signal_block() {
    sigset_t set;
    stop_signal_set(set);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

signal_block::~signal_block() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void end_if_stopped() {
    if (const int sig = pending_signal; sig != 0) die_by(sig);
}

void end_by_broken_pipe() { die_by(SIGPIPE); }

}  // namespace mjtool
