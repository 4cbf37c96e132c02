// The spine of a run (run_control.cpp): start-up, the finish, the interrupt key, and the texts
// they print.
#pragma once

#include <cstdint>

// The text and a newline on the error stream.
void report_error(const char *text);
// What failed and where on the error stream, with why in the host's words when it gave them
// (why: nullptr for none), as "Couldn't enter directory C:\BAD: Permission denied".
void report_failure(const char *what, const char *path, const char *why);
// Returns to the start directory, prints the summary and ends the process with exit_code.
[[noreturn]] void finish_run();
void set_abort_handler(const char *message, std::uint16_t code);
int start_up(int argc, char **argv);

extern const char usage_text[];
