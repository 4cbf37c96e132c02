// The terminal part's own state, and the few steps its files share (its files alone include
// this).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <time.h>

#include "terminal/terminal.h"
#include "threads/threads.h"

enum class host_stdout_kind : char { unknown, terminal, redirected };

// A run of output held under verify, on one stream; the end of a copy's line holds both of its
// ends, the one for a kept copy first.
struct host_held_piece {
    std::size_t end = 0;     // where its text ends in the held text
    std::size_t failed = 0;  // a copy's line: where its end for a lost copy begins; else end
    std::uint64_t copy = 0;  // the copy whose fate picks the text; 0 for plain text
    int stream = 0;
};

// Redirected standard output, and the worker that writes out what has waited too long. Plain
// pthread objects: they need no destructor, so the process may end while the flusher sleeps.
struct host_console_state {
    static constexpr std::size_t BUFFER = 16384;
    host_lock lock;                   // guards what is marked "lock" (main, flusher)
    pthread_cond_t waiting;           // lock: the buffer stopped being empty, or stopping
    char buffer[BUFFER];              // lock
    std::size_t used = 0;             // lock: bytes waiting
    struct timespec since {};         // lock: when the oldest waiting byte came
    bool stopping = false;            // lock: the process is ending
    host_worker flusher {"tvx-console"};  // main thread
    bool stop_at_exit = false;        // main thread: the stop is registered with atexit
    host_stdout_kind stdout_kind = host_stdout_kind::unknown;  // main thread
    host_stdout_kind stderr_kind = host_stdout_kind::unknown;  // main thread
    // The status after the line on a terminal (dos_show_status). Read by the handlers of the
    // terminating signals and of Ctrl-Z, which take it away before the process ends or stops.
    volatile sig_atomic_t status_len = 0;  // main thread: its columns on the screen
    // What the cursor's line showed before the status, when that is known (the open line alone:
    // no error-stream text on it, none of it dropped): the status is then drawn and taken away
    // from the line's start, whatever the terminal echoed after it (^C) or did on a resize.
    // Written with the terminating signals held off, while no status shows.
    static constexpr std::size_t STATUS_LINE_MAX = 512;
    char status_line[STATUS_LINE_MAX] {};
    volatile sig_atomic_t status_line_len = -1;  // main thread: -1 while the line is not known
    // The terminal erases to the end of its row (ESC [ K): all but a dumb one (TERM unset or
    // "dumb", as git's progress decides). Then nothing the status showed survives even a window
    // made narrower, which cut the line where spaces cannot reach. Decided before the first
    // status shows.
    volatile sig_atomic_t erase_to_end = -1;  // main thread: -1 until decided
    std::size_t column = 0;           // main thread: where our output left the terminal's cursor
    // Under verify all output waits for the copies' fates (dos_end_copy_line). Not for the
    // handlers: a run killed while it holds output says nothing it could not prove.
    bool holding = false;             // main thread
    std::string held;                 // main thread: the text held, in order
    std::vector<host_held_piece> pieces;  // main thread
    std::uint64_t line_copy = 0;      // main thread: the copy whose line ended last
    bool line_open = false;           // main thread: standard output's last line has no end yet
    std::string open_line;            // main thread: that line's text as the terminal showed it
    // Set by the Ctrl-Z handler once continued: the shell wrote its lines meanwhile, so the open
    // line is shown again, on the line the cursor is on now, before the next output or status.
    volatile sig_atomic_t continued = 0;
    std::string after_line;           // main thread: the host's own reports waiting for that end
};

enum class host_sigint_at_start : char { unknown, ignored, not_ignored };

// Everything the terminal part keeps between calls; host_reset_terminal_for_tests puts it back
// as at start. All of it is the main thread's; what a signal handler reads (there, on the main
// thread) is a sig_atomic_t or is changed with the terminating signals held off.
struct host_terminal_part {
    // Interrupts and signals (signals.cpp)
    volatile sig_atomic_t interrupt_pressed = 0;  // set by the key's handler
    void (*interrupt_routine)() = nullptr;
    bool handlers_installed = false;
    host_sigint_at_start sigint_at_start = host_sigint_at_start::unknown;

    // Console (console.cpp)
    host_console_state console;

    // Keyboard (keyboard.cpp): the terminal's modes, read by the handlers, changed with the
    // terminating signals held off
    struct termios saved_mode {};     // the user's
    struct termios key_mode {};       // one key, no echo
    volatile sig_atomic_t key_mode_on = 0;
    bool suspend_installed = false;
    bool at_exit_registered = false;
    int lookahead = -1;               // a key the waiting-key test already took from the input
};
host_terminal_part &terminal_state();

// --- Shared by the part's files (signals.cpp) ---------------------------------------------------
// Ctrl-Z's handler (keyboard.cpp), installed once: the status and the terminal's mode are
// given back before the process stops, and the open line is shown again once it is continued.
void host_install_suspend();
// True when sig is ignored now: at the first look, by whoever started us (nohup, a background
// job of a non-interactive shell).
bool host_signal_ignored(int sig);
// Sets handler (SIG_DFL, SIG_IGN or a function) for sig, nothing held off, no flags; the old
// action into was when given. Async-signal-safe.
void host_set_signal_action(int sig, void (*handler)(int), struct sigaction *was = nullptr);
// From a handler of sig: its default action back (the handler's own into was), sig let in, and
// raised; for a signal that stops the process, returns once it is continued.
void host_raise_as_default(int sig, struct sigaction *was = nullptr);
