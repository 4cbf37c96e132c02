// The terminal: console output, the keyboard, the interrupt key and the terminating signals.
#pragma once

#include <signal.h>

#include "host.h"

// --- Interrupts and signals (signals.cpp) --------------------------------------------------------
// Runs the installed interrupt routine if the key was pressed since the last check. Called by
// console output, keyboard reads, file reads and writes. The other terminating signals never
// wait for it: their handler settles the copies, restores the terminal and re-raises at once.
void host_check_interrupt();
// True when a press of the key waits for host_check_interrupt. Any thread; async-signal-safe.
bool host_interrupt_pending();
// Installs the handlers of the terminating signals (once; a signal ignored at start stays
// ignored). dos_set_interrupt_routine, the first file opened for writing and the keyboard call
// it.
void host_install_signal_handlers();
// The signals whose default action ends the process, but the interrupt key and the two that
// become failed writes (SIGPIPE, SIGXFSZ): held off (host_signal_guard, threads.h) while state
// their handler reads is changed.
const sigset_t &host_terminating_signals();
// No routine, no press noted, SIGINT back to its default action (host_reset_for_tests).
void host_reset_interrupt();

// --- Keyboard (keyboard.cpp) ---------------------------------------------------------------------
// Gives the terminal back its mode if the keyboard services changed it. Async-signal-safe.
void host_restore_terminal();
// Restores the terminal and drops a key taken ahead by the waiting-key test
// (host_reset_for_tests).
void host_reset_keyboard();

// --- Console (console.cpp) ----------------------------------------------------------------------
// Writes out what redirected standard output holds, and the reports waiting for a line's end.
void host_flush_console();
// Takes the status off the terminal's line (dos_show_status). Async-signal-safe.
void host_take_status_away();
// An error-stream report of the host's own (a copy lost): it waits for the end of the line
// the program has open on standard output, so as not to run into it on the screen.
void host_report_after_line(const char *text, std::size_t len);
// From now on output waits, in order, for host_release_console (under verify: a copy's line
// may only end once its copy is known to stay).
void host_hold_console();
// Writes out what waits since host_hold_console, each copy's line with the end its copy's
// fate picks, and stops holding.
void host_release_console();
// Drops buffered output and looks at standard output's kind afresh (host_reset_for_tests).
void host_reset_console();

// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_terminal_for_tests();
