// SPDX-License-Identifier: BSD-2-Clause
// Ctrl-C, SIGTERM, every other signal that would end the process (SIGHUP,
// SIGQUIT, timers, ...) and a closed output pipe. The first such signal only
// asks the run to stop: the pipeline stops between frames, the output is
// closed at a whole frame, and then the process ends by the same signal, so
// that a calling shell sees 130 or 143 and stops too. A second signal ends
// the process at once, after removing the temporary output file.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace mjtool {

// Installs the stop handlers and ignores SIGPIPE and SIGXFSZ, so that a
// closed pipe shows up as EPIPE from write(2), a file over the size limit
// as EFBIG, and the output can be cleaned up before the process ends.
void install_signal_handlers();

// open(2) that a stop signal interrupts (-1 with EINTR) instead of
// restarting: opening a FIFO for writing waits until a reader comes.
int open_interruptibly(const char* path, int flags, mode_t mode);

// The signal that asked the run to stop, 0 when none did.
int stop_signal();
bool stop_requested();

// The temporary file a second signal removes before the process ends; one at
// a time, set and cleared on the main thread. Null clears it.
void set_cleanup_path(const char* path);

// Blocks the stop signals in the calling thread and restores the previous
// mask on destruction; threads started meanwhile inherit the block, so the
// handler only ever runs on the main thread.
class signal_block {
public:
    signal_block();
    ~signal_block();
    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;

private:
    sigset_t saved_;
};

// Ends the process by the pending stop signal, if any, with its default
// action; returns when there is none.
void end_if_stopped();
// Ends the process as one killed by SIGPIPE, as `cat` ends when the reader
// of its output goes away: no message, the shell's status 141.
[[noreturn]] void end_by_broken_pipe();

}  // namespace mjtool
