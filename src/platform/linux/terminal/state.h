// The terminal part's own state (its files alone include this).
#pragma once

#include <cstddef>

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <time.h>

#include "terminal/terminal.h"

// Redirected standard output, and the thread that writes out what has waited too long. Plain
// pthread objects: they need no destructor, so the process may end while the flusher sleeps.
struct host_console_state {
    static constexpr std::size_t BUFFER = 16384;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t waiting;           // signalled when the buffer stops being empty
    char buffer[BUFFER];
    std::size_t used = 0;             // bytes waiting; under lock
    struct timespec since {};         // when the oldest waiting byte came; under lock
    bool started = false;             // the flusher runs; under lock
    bool stopping = false;            // the process is ending; under lock
    pthread_t thread {};
    int stdout_is_terminal = -1;      // -1: not looked at yet
};

// Everything the Linux host keeps between calls, in one place, as the simulated machine keeps
// its own; host_reset_for_tests puts it back as at start. The parts a signal handler reads are

struct host_terminal_part {
    volatile sig_atomic_t interrupt_pressed = 0;
    void (*interrupt_routine)() = nullptr;
    bool handlers_installed = false;
    int sigint_ignored_at_start = -1;  // -1: not looked at yet

    // Console (host_console.cpp)
    host_console_state console;

    // Keyboard (host_keyboard.cpp): the terminal's modes, changed under host_signal_guard
    struct termios saved_mode {};     // the user's
    struct termios key_mode {};       // one key, no echo
    volatile sig_atomic_t key_mode_on = 0;
    bool suspend_installed = false;
    bool at_exit_registered = false;
    int lookahead = -1;               // a key the waiting-key test already took from the input
};
host_terminal_part &terminal_state();
