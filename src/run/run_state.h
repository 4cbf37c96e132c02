// The run state: what crosses the parts of one run. Written by start-up, the command line,
// the source pass and the per-file decision; read by the finish.
#pragma once

#include <cstdint>

#include "dos_services.h"

extern char target_path[DOS_PATH_SIZE];  // target prefix, then prefix + name during a copy
extern std::uint16_t target_prefix_len;   // 0, 2 (a drive designator) or a directory ending in '\'
extern std::int16_t target_drive;         // drive number of the target, 1 for A
extern std::int16_t source_count;         // sources are arguments 1 .. source_count
extern char start_dir[DOS_PATH_SIZE];     // current directory at start, drive included
// Wide, unlike the DOS original's 16 bits: a wrapped count would print a wrong summary and turn
// the exit code and the final flush into those of a run that copied nothing.
extern std::uint64_t files_copied;        // printed by the summary (under /L: would be copied)
extern std::uint16_t exit_code;           // what the process ends with
extern int had_error;                     // some file failed
extern int check_space;                   // a write failed once: measure room before each copy
extern int clear_archive;                 // /A
extern int global_mode;                   // /G or /GS
extern int no_summary;                    // usage shown by start_up: no summary line
extern int list_only;                     // /L: decide and report, copy and change nothing
extern int verify;                        // --verify: every copy read back from its medium
extern int quiet;                         // /Q: no banner, no "Target still current" lines
extern const char *abort_message;         // printed by the interrupt routine
extern std::uint16_t abort_code;          // exit code of the interrupt routine
// Target of the copy under way, so the interrupt routine can remove an incomplete copy. The
// only state that routine reads besides its message and code.
extern const char *volatile copy_in_progress;

// Back to the initial values, so a machine that runs the program twice starts clean.
void init_run_state();

// Sets exit_code to 2 once something was copied, and marks the run as failed.
void book_error();
// Takes back from the count the copies the system lost after they were counted (their flush or
// naming failed; each was reported on the error stream), and books the failure.
void take_lost_copies();
