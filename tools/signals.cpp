// SPDX-License-Identifier: BSD-2-Clause
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

namespace mjtool {

namespace {

// Read by the thread that reads the input too, so an atomic rather than a
// volatile sig_atomic_t, which only the interrupted thread may read safely.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");
// The cleanup path is written only while `cleanup_armed` is 0, so the
// handler never reads a half-copied name.
volatile sig_atomic_t cleanup_armed = 0;
char cleanup_path[PATH_MAX];

void on_stop_signal(int sig) {
    const int saved_errno = errno;  // the interrupted code may be about to read it
    if (pending_signal != 0) {
        // Second signal: the user does not want to wait for the frame.
        if (cleanup_armed) ::unlink(cleanup_path);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);  // delivered when the handler returns
        errno = saved_errno;
        return;
    }
    pending_signal = sig;
    errno = saved_errno;
}

// Every signal whose default action ends the process and that a handler can
// take, except the ones a fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS): a closed terminal or dropped ssh session
// (SIGHUP), Ctrl-\ (SIGQUIT), a timer or a CPU limit end the run as SIGTERM
// does, never with the temporary file left behind. SIGXFSZ is not here: it
// is ignored, so that a file over the size limit fails its write with EFBIG
// and the run ends as on a full disk.
void stop_signal_set(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                    SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
                    SIGPWR,
#endif
#ifdef SIGSTKFLT
                    SIGSTKFLT,
#endif
                   }) {
        sigaddset(&set, sig);
    }
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
#endif
}

// Installs the stop handler with `flags` for every stop signal not ignored
// since the process started (nohup, a background job); `installed_only`:
// only where it is installed already, to change its flags.
void set_stop_handlers(int flags, bool installed_only) {
    sigset_t set;
    stop_signal_set(set);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&set, sig) != 1) continue;
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        if (installed_only && old.sa_handler != on_stop_signal) continue;
        ::sigaction(sig, &sa, nullptr);
    }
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
    // Restarted calls keep a frame's write whole; the pipeline looks at the
    // flag between frames.
    set_stop_handlers(SA_RESTART, false);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

int open_interruptibly(const char* path, int flags, mode_t mode) {
    if (pending_signal != 0) {
        errno = EINTR;
        return -1;
    }
    // Opening a FIFO waits for its reader; a restarted open would wait on
    // through the signal. (One that lands between the check above and the
    // call leaves the wait to a reader or a second signal, which ends the
    // process at once.)
    set_stop_handlers(0, true);
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR && pending_signal == 0);
    const int e = errno;
    set_stop_handlers(SA_RESTART, true);
    errno = e;
    return fd;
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
